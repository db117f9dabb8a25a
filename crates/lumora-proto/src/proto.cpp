/*
 * Turns requests, responses and entry lists into bytes and back, and renders messages as one-line
 * text and entries as JSON. Encoding runs from to_bytes or to_frame through put overloads that
 * call each other down to a few primitive writes on a sink; from_bytes walks the same structure
 * with get overloads on a Decoder. Nothing on the wire names a field, so each put and its get must
 * list the same fields in the same order. The text form visits the message's variant and appends
 * to one string passed by reference through every helper. No state is kept between calls.
 */
#include "proto.hpp"

#include <utility>

#include "core/text.hpp"
#include "wire.hpp"

namespace lumora::proto {

using wire::Decoder;

// ---- encoding ----------------------------------------------------------------------

// The encoders and decoders live in namespace wire, beside the sink and decoder types, so
// that each overload finds the others by argument-dependent lookup whatever their order.
namespace wire {

// The integer and bool overloads need an exact argument type: a 32-bit integer converts equally
// well to either and does not compile, while a string literal would pick bool over std::string.
template <class S>
void put(S& s, std::uint64_t v) {
  s.varint(v);
}
template <class S>
void put(S& s, bool b) {
  s.byte(b ? 1 : 0);
}
template <class S>
void put(S& s, const std::string& t) {
  s.text(t);
}
// No length is written, because N is part of the type and the reading side takes the same N bytes.
template <class S, std::size_t N>
void put(S& s, const std::array<std::uint8_t, N>& a) {
  s.raw(a);
}
// One byte, 1 or 0, says whether a value follows; an empty optional is that single 0 byte.
template <class S, class T>
void put(S& s, const std::optional<T>& o) {
  s.byte(o ? 1 : 0);
  if (o) put(s, *o);
}
// The element count comes first, then the elements back to back with no separators; an empty
// sequence is just its count.
template <class S, class T>
void put(S& s, std::span<const T> seq) {
  s.varint(seq.size());
  for (const T& x : seq) put(s, x);
}
// Forwards to the span overload, so a vector and a span of the same elements give identical bytes.
// This is what lets entries written from a span be read back as a vector.
template <class S, class T>
void put(S& s, const std::vector<T>& seq) {
  put(s, std::span<const T>(seq));
}

// The comma fold runs strictly left to right, so the argument order at each call is the order on
// the wire. Swapping two arguments changes the format even where the types still match.
template <class S, class... F>
void put_all(S& s, const F&... f) {
  (put(s, f), ...);
}

template <class S>
void put(S& s, const Version& v) {
  put_all(s, v.size, v.mtime_ns);
}
template <class S>
void put(S& s, const Entry& e) {
  put_all(s, e.name, e.is_dir, e.version);
}
template <class S>
void put(S& s, const ZadudInfo& z) {
  put_all(s, z.id, z.name);
}
template <class S>
void put(S& s, const Chat& c) {
  put_all(s, c.id, c.group, c.direct, c.text, c.at);
}

template <class S>
void put(S& s, const Request::Hello& m) {
  put_all(s, m.invite, m.secret);
}
template <class S>
void put(S& s, const Request::List& m) {
  put(s, m.path);
}
template <class S>
void put(S& s, const Request::Stat& m) {
  put(s, m.path);
}
template <class S>
void put(S& s, const Request::Read& m) {
  put_all(s, m.path, m.offset, m.max, m.version);
}
template <class S>
void put(S& s, const Request::Offer& m) {
  put(s, m.sdp);
}
template <class S>
void put(S& s, const Request::Search& m) {
  put_all(s, m.folder, m.query);
}
// A message without fields adds nothing after its variant index. The empty overload is still
// required, because visiting the variant instantiates put for every alternative.
template <class S>
void put(S&, const Request::FamilyShares&) {}
template <class S>
void put(S& s, const Request::Index& m) {
  put_all(s, m.zadud, m.known);
}
template <class S>
void put(S& s, const Request::Chat& m) {
  put(s, m.chat);
}
template <class S>
void put(S& s, const Request::Blob& m) {
  put_all(s, m.owner, m.path, m.version);
}

template <class S>
void put(S& s, const Response::Welcome& m) {
  put_all(s, m.zadud, m.browse, m.download);
}
template <class S>
void put(S& s, const Response::Entries& m) {
  put(s, m.entries);
}
template <class S>
void put(S& s, const Response::Entry& m) {
  put(s, m.entry);
}
// Only the length is encoded here; the message itself carries no content bytes.
template <class S>
void put(S& s, const Response::Data& m) {
  put(s, m.len);
}
template <class S>
void put(S& s, const Response::Error& m) {
  put(s, m.message);
}
template <class S>
void put(S& s, const Response::Answer& m) {
  put(s, m.sdp);
}
template <class S>
void put(S& s, const Response::Found& m) {
  put_all(s, m.entries, m.complete);
}
template <class S>
void put(S& s, const Response::Shares& m) {
  put(s, m.shares);
}
template <class S>
void put(S&, const Response::Unchanged&) {}
template <class S>
void put(S& s, const Response::IndexData& m) {
  put_all(s, m.hash, m.len, m.complete);
}
template <class S>
void put(S&, const Response::Received&) {}
template <class S>
void put(S& s, const Response::Blob& m) {
  put_all(s, m.hash, m.size, m.groups);
}

// An alternative is identified only by its position in the variant, written before its fields.
// Reordering alternatives or inserting one in the middle therefore changes the meaning of messages
// from a peer built with the old order; one added at the end leaves the existing indexes alone.
template <class S, class... T>
void put(S& s, const std::variant<T...>& v) {
  s.varint(v.index());
  std::visit([&](const auto& alt) { put(s, alt); }, v);
}

// The lambda is generic because the put overloads are templates over the sink: whatever sink type
// encode passes in, the same field walk serves it.
template <class T>
core::Bytes encode_value(const T& value) {
  return encode([&](auto& sink) { put(sink, value); });
}

}  // namespace wire

// Encodes the variant alone, without the length header that to_frame puts in front of the same
// body.
core::Bytes to_bytes(const Request& r) {
  return wire::encode_value(r.v);
}
core::Bytes to_bytes(const Response& r) {
  return wire::encode_value(r.v);
}
// A bare count and its entries, with no variant index, so only from_bytes for a vector of Entry
// can read it back.
core::Bytes to_bytes(std::span<const Entry> entries) {
  return wire::encode_value(entries);
}

namespace {

// Must equal the number of length bytes that read_frame reads before the body.
constexpr std::size_t frame_header = 4;

// The body is encoded behind room for the header, so the frame is one buffer and needs no
// copy when it is written.
template <class T>
core::Bytes encode_frame(const T& msg) {
  // The returned buffer starts with the 4 header bytes, which is why they are subtracted to get
  // the body length.
  core::Bytes framed = wire::encode([&](auto& sink) { put(sink, msg.v); }, frame_header);
  std::size_t len = framed.size() - frame_header;
  // The same limit and comparison as in read_frame, so a body of exactly max_message bytes passes
  // on both sides. The length is known only once the body has been encoded.
  if (len > max_message) throw core::Error("message too large", core::ErrorKind::invalid_data);
  for (std::size_t i = 0; i < frame_header; ++i) {
    // Most significant byte first: the shifts are 24, 16, 8 and 0, and the cast keeps the low 8
    // bits. A body of 300 bytes (0x12c) gets the header 00 00 01 2c, which read_frame folds back
    // into 300.
    framed[i] = static_cast<std::uint8_t>(len >> (8 * (frame_header - 1 - i)));
  }
  return framed;
}

}  // namespace

// The size check throws from here, before write_msg touches the stream, which is how an oversized
// message leaves nothing written.
core::Bytes to_frame(const Request& r) {
  return encode_frame(r);
}
core::Bytes to_frame(const Response& r) {
  return encode_frame(r);
}

// ---- decoding ----------------------------------------------------------------------

namespace wire {

// The fewest bytes one element can take, which bounds a believable sequence count.
template <class T>
constexpr std::size_t min_size = 1;
// A minimum may be lower than the true one, which only loosens the bound, but never higher, or
// valid sequences would be turned away. Revisit it when a field of the element is removed. The
// specializations must also stand before the first use of min_size for their type.
template <>
constexpr std::size_t min_size<Entry> = 4;  // empty name, bool, two one-byte integers
template <>
constexpr std::size_t min_size<ZadudInfo> = 2;

void get(Decoder& d, std::uint64_t& v) {
  v = d.u64();
}
void get(Decoder& d, bool& b) {
  b = d.boolean();
}
void get(Decoder& d, std::string& t) {
  d.text(t);
}
template <std::size_t N>
void get(Decoder& d, std::array<std::uint8_t, N>& a) {
  d.raw(a);
}
template <class T>
void get(Decoder& d, std::optional<T>& o);
template <class T>
void get(Decoder& d, std::vector<T>& seq);

// Reads left to right, the mirror of put_all; the arguments must be in the order the matching put
// gives them.
template <class... F>
void get_all(Decoder& d, F&... f) {
  (get(d, f), ...);
}

void get(Decoder& d, Version& v) {
  get_all(d, v.size, v.mtime_ns);
}
void get(Decoder& d, Entry& e) {
  get_all(d, e.name, e.is_dir, e.version);
}
void get(Decoder& d, ZadudInfo& z) {
  get_all(d, z.id, z.name);
}
void get(Decoder& d, Chat& c) {
  get_all(d, c.id, c.group, c.direct, c.text, c.at);
}

// The value is decoded in place into a freshly default-constructed T, so T needs a default
// constructor.
template <class T>
void get(Decoder& d, std::optional<T>& o) {
  if (d.present()) {
    get(d, o.emplace());
  } else {
    // Clears a value the target may already hold, so the result depends only on the input.
    o.reset();
  }
}

template <class T>
void get(Decoder& d, std::vector<T>& seq) {
  // The count comes from the peer, so it is checked against the smallest size of an element before
  // any memory is set aside for it.
  std::size_t n = d.count(min_size<T>);
  seq.clear();
  // Reserves what reservation allows for n elements of this size rather than n outright; if that
  // is less, emplace_back grows the vector as elements are really decoded.
  seq.reserve(Decoder::reservation(n, sizeof(T)));
  for (std::size_t i = 0; i < n; ++i) get(d, seq.emplace_back());
}

void get(Decoder& d, Request::Hello& m) {
  get_all(d, m.invite, m.secret);
}
void get(Decoder& d, Request::List& m) {
  get(d, m.path);
}
void get(Decoder& d, Request::Stat& m) {
  get(d, m.path);
}
void get(Decoder& d, Request::Read& m) {
  get_all(d, m.path, m.offset, m.max, m.version);
}
void get(Decoder& d, Request::Offer& m) {
  get(d, m.sdp);
}
void get(Decoder& d, Request::Search& m) {
  get_all(d, m.folder, m.query);
}
void get(Decoder&, Request::FamilyShares&) {}
void get(Decoder& d, Request::Index& m) {
  get_all(d, m.zadud, m.known);
}
void get(Decoder& d, Request::Chat& m) {
  get(d, m.chat);
}
void get(Decoder& d, Request::Blob& m) {
  get_all(d, m.owner, m.path, m.version);
}

void get(Decoder& d, Response::Welcome& m) {
  get_all(d, m.zadud, m.browse, m.download);
}
void get(Decoder& d, Response::Entries& m) {
  get(d, m.entries);
}
void get(Decoder& d, Response::Entry& m) {
  get(d, m.entry);
}
void get(Decoder& d, Response::Data& m) {
  get(d, m.len);
}
void get(Decoder& d, Response::Error& m) {
  get(d, m.message);
}
void get(Decoder& d, Response::Answer& m) {
  get(d, m.sdp);
}
void get(Decoder& d, Response::Found& m) {
  get_all(d, m.entries, m.complete);
}
void get(Decoder& d, Response::Shares& m) {
  get(d, m.shares);
}
void get(Decoder&, Response::Unchanged&) {}
void get(Decoder& d, Response::IndexData& m) {
  get_all(d, m.hash, m.len, m.complete);
}
void get(Decoder&, Response::Received&) {}
void get(Decoder& d, Response::Blob& m) {
  get_all(d, m.hash, m.size, m.groups);
}

// Turns a run-time index into a compile-time alternative. The fold over || compares the index with
// 0, 1, 2 and so on; the first match emplaces that alternative, decodes into it and yields true,
// which stops the fold. For index 2, the tests for 0 and 1 fail, alternative 2 is decoded and the
// rest are skipped.
template <class V, std::size_t... I>
void get_variant(Decoder& d, V& v, std::index_sequence<I...>) {
  // The decoder is told how many alternatives exist. The index has to be below that number, since
  // otherwise no branch of the fold matches and v keeps what it held.
  std::uint32_t index = d.variant(sizeof...(I));
  (void)((index == I ? (get(d, v.template emplace<I>()), true) : false) || ...);
}

template <class... T>
void get(Decoder& d, std::variant<T...>& v) {
  get_variant(d, v, std::index_sequence_for<T...>{});
}

}  // namespace wire

namespace {
// The get call finds its overload through Decoder's namespace, wire, although this function stands
// outside it.
template <class T>
T decode_value(std::span<const std::uint8_t> bytes) {
  Decoder d(bytes);
  T value;
  get(d, value);
  return value;
}
}  // namespace

// Used by read_msg, which picks the specialization by message type; the decoded variant is then
// wrapped in the message struct.
template <>
Request from_bytes<Request>(std::span<const std::uint8_t> bytes) {
  return Request{decode_value<Request::Variant>(bytes)};
}

template <>
Response from_bytes<Response>(std::span<const std::uint8_t> bytes) {
  return Response{decode_value<Response::Variant>(bytes)};
}

template <>
std::vector<Entry> from_bytes<std::vector<Entry>>(std::span<const std::uint8_t> bytes) {
  return decode_value<std::vector<Entry>>(bytes);
}

// ---- text form ---------------------------------------------------------------------

namespace {

void append_hex_escape(std::string& o, std::uint32_t cp) {
  o += fmt::format("\\u{{{:x}}}", cp);
}

// A text in double quotes, escaped so that a peer's text cannot break the line it is
// shown in.
void quote(std::string& o, std::string_view s) {
  // Declared outside the if because s may be pointed at it and is read through the whole loop.
  // Repairing invalid UTF-8 first also lets the loop rely on well-formed sequences.
  std::string fixed;
  if (!core::valid_utf8(s)) {
    fixed = core::utf8_lossy(s);
    s = fixed;
  }
  o += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Unsigned, because where char is signed a byte of 0x80 or more would be negative and pass the
    // c < 0x20 test below, escaping ordinary non-ASCII text.
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        o += "\\\"";
        break;
      // Escaping the backslash keeps a typed \n in the text distinct from a real line break.
      case '\\':
        o += "\\\\";
        break;
      case '\n':
        o += "\\n";
        break;
      case '\r':
        o += "\\r";
        break;
      case '\t':
        o += "\\t";
        break;
      case '\0':
        o += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          append_hex_escape(o, c);
        } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0) {
          // C1 control characters (U+0080 to U+009F).
          append_hex_escape(o, static_cast<unsigned char>(s[i + 1]) & 0xffu);
          ++i;
        } else {
          o += static_cast<char>(c);
        }
    }
  }
  o += '"';
}

void show(std::string& o, const std::string& s) {
  quote(o, s);
}
void show(std::string& o, bool b) {
  o += b ? "true" : "false";
}
void show(std::string& o, std::uint64_t v) {
  o += fmt::format("{}", v);
}
// Bytes are shown as decimal numbers, so the two bytes 01 ff give [1, 255].
template <std::size_t N>
void show(std::string& o, const std::array<std::uint8_t, N>& a) {
  o += fmt::format("[{}]", fmt::join(a, ", "));
}
// These declarations must come before the templates below. Argument-dependent lookup does not see
// into an unnamed namespace, so a template here finds only the show overloads declared above it.
void show(std::string& o, const Version& v);
void show(std::string& o, const Entry& e);
void show(std::string& o, const ZadudInfo& z);
void show(std::string& o, const Chat& c);
template <class T>
void show(std::string& o, const std::vector<T>& seq) {
  o += '[';
  for (std::size_t i = 0; i < seq.size(); ++i) {
    if (i) o += ", ";
    show(o, seq[i]);
  }
  o += ']';
}
template <class T>
void show(std::string& o, const std::optional<T>& v) {
  if (!v) {
    o += "None";
    return;
  }
  o += "Some(";
  show(o, *v);
  o += ')';
}

// "Name { a: 1, b: 2 }", or "Name" when there are no fields.
class Struct {
 public:
  // The name is written at once and the string is held by reference, so it must outlive the chain
  // of calls. Each chain has to end in finish or finish_hidden, as no destructor closes the brace.
  Struct(std::string& o, std::string_view name) : o_(o) { o_ += name; }
  template <class T>
  Struct& field(std::string_view name, const T& value) {
    // The first field opens the brace and later ones add a comma. A Version with size 5 and
    // mtime_ns 7 becomes Version { size: 5, mtime_ns: 7 }.
    o_ += first_ ? " { " : ", ";
    first_ = false;
    o_ += name;
    o_ += ": ";
    show(o_, value);
    return *this;
  }
  void finish() {
    // Without a field no brace was opened, so there is none to close.
    if (!first_) o_ += " }";
  }
  // Fields that are deliberately left out are shown as "..".
  void finish_hidden() { o_ += first_ ? " { .. }" : ", .. }"; }

 private:
  std::string& o_;
  bool first_ = true;
};

// For messages shown by their single value without a field name, such as Error("gone").
template <class T>
void tuple(std::string& o, std::string_view name, const T& value) {
  o += name;
  o += '(';
  show(o, value);
  o += ')';
}

void show(std::string& o, const Version& v) {
  Struct(o, "Version").field("size", v.size).field("mtime_ns", v.mtime_ns).finish();
}
void show(std::string& o, const Entry& e) {
  Struct(o, "Entry")
      .field("name", e.name)
      .field("is_dir", e.is_dir)
      .field("version", e.version)
      .finish();
}
void show(std::string& o, const ZadudInfo& z) {
  Struct(o, "ZadudInfo").field("id", z.id).field("name", z.name).finish();
}
void show(std::string& o, const Chat& c) {
  Struct(o, "Chat")
      .field("id", c.id)
      .field("group", c.group)
      .field("direct", c.direct)
      .field("text", c.text)
      .field("at", c.at)
      .finish();
}

// Visitor for to_text that appends to the caller's string. std::visit needs a call operator for
// every alternative, so a new response type does not compile until it is given one here.
struct ShowResponse {
  std::string& o;
  void operator()(const Response::Welcome& m) {
    Struct(o, "Welcome")
        .field("zadud", m.zadud)
        .field("browse", m.browse)
        .field("download", m.download)
        .finish();
  }
  void operator()(const Response::Entries& m) { tuple(o, "Entries", m.entries); }
  void operator()(const Response::Entry& m) { tuple(o, "Entry", m.entry); }
  void operator()(const Response::Data& m) { Struct(o, "Data").field("len", m.len).finish(); }
  void operator()(const Response::Error& m) { tuple(o, "Error", m.message); }
  void operator()(const Response::Answer& m) { Struct(o, "Answer").field("sdp", m.sdp).finish(); }
  void operator()(const Response::Found& m) {
    Struct(o, "Found").field("entries", m.entries).field("complete", m.complete).finish();
  }
  void operator()(const Response::Shares& m) { tuple(o, "Shares", m.shares); }
  void operator()(const Response::Unchanged&) { o += "Unchanged"; }
  void operator()(const Response::IndexData& m) {
    Struct(o, "IndexData")
        .field("hash", m.hash)
        .field("len", m.len)
        .field("complete", m.complete)
        .finish();
  }
  void operator()(const Response::Received&) { o += "Received"; }
  void operator()(const Response::Blob& m) {
    Struct(o, "Blob")
        .field("hash", m.hash)
        .field("size", m.size)
        .field("groups", m.groups)
        .finish();
  }
};

struct ShowRequest {
  std::string& o;
  // The secret is what proves the invitation; it never appears in a text.
  void operator()(const Request::Hello& m) {
    // Renders as Hello { invite: ..., .. }, where the closing dots tell the reader that a field
    // was left out.
    Struct(o, "Hello").field("invite", m.invite).finish_hidden();
  }
  void operator()(const Request::List& m) { Struct(o, "List").field("path", m.path).finish(); }
  void operator()(const Request::Stat& m) { Struct(o, "Stat").field("path", m.path).finish(); }
  void operator()(const Request::Read& m) {
    Struct(o, "Read")
        .field("path", m.path)
        .field("offset", m.offset)
        .field("max", m.max)
        .field("version", m.version)
        .finish();
  }
  void operator()(const Request::Offer& m) { Struct(o, "Offer").field("sdp", m.sdp).finish(); }
  void operator()(const Request::Search& m) {
    Struct(o, "Search").field("folder", m.folder).field("query", m.query).finish();
  }
  void operator()(const Request::FamilyShares&) { o += "FamilyShares"; }
  void operator()(const Request::Index& m) {
    Struct(o, "Index").field("zadud", m.zadud).field("known", m.known).finish();
  }
  void operator()(const Request::Chat& m) { tuple(o, "Chat", m.chat); }
  void operator()(const Request::Blob& m) {
    Struct(o, "Blob")
        .field("owner", m.owner)
        .field("path", m.path)
        .field("version", m.version)
        .finish();
  }
};

}  // namespace

// The result includes the surrounding quotes, and an empty text gives just the two quotes.
std::string quote_text(std::string_view text) {
  std::string o;
  quote(o, text);
  return o;
}

std::string to_text(const Response& r) {
  std::string o;
  std::visit(ShowResponse{o}, r.v);
  return o;
}

std::string to_text(const Request& r) {
  std::string o;
  std::visit(ShowRequest{o}, r.v);
  return o;
}

// ---- JSON --------------------------------------------------------------------------

void to_json(core::json::Ordered& j, const Version& v) {
  // Replaces whatever j held, so no earlier keys survive.
  j = core::json::Ordered::object();
  j["size"] = v.size;
  j["mtime_ns"] = v.mtime_ns;
}

void to_json(core::json::Ordered& j, const Entry& e) {
  j = core::json::Ordered::object();
  j["name"] = e.name;
  j["is_dir"] = e.is_dir;
  // Fills the nested object in place through the Version overload. The result has the shape
  // {"name": "a", "is_dir": false, "version": {"size": 5, "mtime_ns": 7}}.
  to_json(j["version"], e.version);
}

void from_json(const core::json::Value& j, Version& v) {
  // The keys read here must stay the same as those to_json writes. Members are assigned one by
  // one, so if a later read throws, the earlier ones have already changed.
  core::json::Fields f(j, "version");
  v.size = f.u64("size");
  v.mtime_ns = f.u64("mtime_ns");
}

void from_json(const core::json::Value& j, Entry& e) {
  core::json::Fields f(j, "entry");
  e.name = f.text("name");
  e.is_dir = f.boolean("is_dir");
  from_json(f.object("version"), e.version);
}

}  // namespace lumora::proto
