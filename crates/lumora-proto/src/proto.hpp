// What two peers say to each other: the records, the requests and responses, their compact
// binary encoding, the readable text form of a response and the JSON form of entries.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/io.hpp"
#include "core/json.hpp"

namespace lumora::proto {

using Bytes8 = std::array<std::uint8_t, 8>;
using Bytes32 = std::array<std::uint8_t, 32>;

// The state of a file at a moment: a changed file has a different version.
struct Version {
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;  // 0 when the file system gives none
  bool operator==(const Version&) const = default;
};

// One item of a shared folder; `name` is a path with '/' in search results and indexes.
struct Entry {
  std::string name;
  bool is_dir = false;
  Version version;
  bool operator==(const Entry&) const = default;
};

// A share that a family member may see.
struct ZadudInfo {
  std::string id;
  std::string name;
  bool operator==(const ZadudInfo&) const = default;
};

// One chat message between family members.
struct Chat {
  std::uint64_t id = 0;  // chosen by the sender; unique together with the sender's node id
  std::string group;     // code of the family group
  bool direct = false;   // addressed to the receiving member alone
  std::string text;
  std::uint64_t at = 0;  // Unix seconds
  bool operator==(const Chat&) const = default;
};

// The alternatives live in namespaces of their own and are named through the message
// types (Request::Hello, Response::Data): defined inside the class, their member
// initializers would not yet be usable where the variant needs a default constructor.
namespace request {
struct Hello {
  Bytes8 invite{};
  Bytes32 secret{};
  bool operator==(const Hello&) const = default;
};
struct List {
  std::string path;
  bool operator==(const List&) const = default;
};
struct Stat {
  std::string path;
  bool operator==(const Stat&) const = default;
};
struct Read {
  std::string path;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> max;  // absent: to the end of the file
  Version version;                   // the version the requester saw
  bool operator==(const Read&) const = default;
};
struct Offer {
  std::string sdp;
  bool operator==(const Offer&) const = default;
};
struct Search {
  std::string folder;
  std::string query;
  bool operator==(const Search&) const = default;
};
struct FamilyShares {
  bool operator==(const FamilyShares&) const = default;
};
struct Index {
  std::string zadud;
  std::optional<Bytes32> known;  // hash of the index the requester holds
  bool operator==(const Index&) const = default;
};
struct Chat {
  proto::Chat chat;
  bool operator==(const Chat&) const = default;
};
struct Blob {
  std::optional<std::string> owner;  // absent: one of the responder's own shares
  std::string path;
  Version version;
  bool operator==(const Blob&) const = default;
};
}  // namespace request

// A message to a host or member. Alternatives are in wire order: the index is the tag.
struct Request {
  using Hello = request::Hello;
  using List = request::List;
  using Stat = request::Stat;
  using Read = request::Read;
  using Offer = request::Offer;
  using Search = request::Search;
  using FamilyShares = request::FamilyShares;
  using Index = request::Index;
  using Chat = request::Chat;
  using Blob = request::Blob;

  using Variant =
      std::variant<Hello, List, Stat, Read, Offer, Search, FamilyShares, Index, Chat, Blob>;
  Variant v;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&v);
  }
  bool operator==(const Request&) const = default;
};

namespace response {
struct Welcome {
  std::string zadud;
  bool browse = false;
  bool download = false;
  bool operator==(const Welcome&) const = default;
};
struct Entries {
  std::vector<proto::Entry> entries;
  bool operator==(const Entries&) const = default;
};
struct Entry {
  proto::Entry entry;
  bool operator==(const Entry&) const = default;
};
// `len` raw bytes follow the framed response on the same stream.
struct Data {
  std::uint64_t len = 0;
  bool operator==(const Data&) const = default;
};
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};
struct Answer {
  std::string sdp;
  bool operator==(const Answer&) const = default;
};
struct Found {
  std::vector<proto::Entry> entries;
  bool complete = false;  // false when the search stopped at its limit or deadline
  bool operator==(const Found&) const = default;
};
struct Shares {
  std::vector<ZadudInfo> shares;
  bool operator==(const Shares&) const = default;
};
struct Unchanged {
  bool operator==(const Unchanged&) const = default;
};
// `len` index bytes follow the framed response on the same stream.
struct IndexData {
  Bytes32 hash{};
  std::uint64_t len = 0;
  bool complete = false;
  bool operator==(const IndexData&) const = default;
};
struct Received {
  bool operator==(const Received&) const = default;
};
struct Blob {
  Bytes32 hash{};
  std::uint64_t size = 0;
  std::vector<std::string> groups;
  bool operator==(const Blob&) const = default;
};
}  // namespace response

// The answer to one Request. Alternatives are in wire order: the index is the tag.
struct Response {
  using Welcome = response::Welcome;
  using Entries = response::Entries;
  using Entry = response::Entry;
  using Data = response::Data;
  using Error = response::Error;
  using Answer = response::Answer;
  using Found = response::Found;
  using Shares = response::Shares;
  using Unchanged = response::Unchanged;
  using IndexData = response::IndexData;
  using Received = response::Received;
  using Blob = response::Blob;

  using Variant = std::variant<Welcome, Entries, Entry, Data, Error, Answer, Found, Shares,
                               Unchanged, IndexData, Received, Blob>;
  Variant v;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&v);
  }
  bool operator==(const Response&) const = default;
};

// The largest message body that framing carries.
inline constexpr std::size_t max_message = std::size_t{16} << 20;

// Compact encoding; it cannot fail.
core::Bytes to_bytes(const Request& r);
core::Bytes to_bytes(const Response& r);
core::Bytes to_bytes(std::span<const Entry> entries);  // a share index

// A message as it goes on a stream: its body's length in 4 bytes, big-endian, then the
// body, in one buffer. A body longer than max_message throws "message too large".
core::Bytes to_frame(const Request& r);
core::Bytes to_frame(const Response& r);

// Decodes one value from a complete buffer; bytes after it are ignored. Throws
// core::Error "invalid message" (kind invalid_data) with the decoder's cause.
template <class T>
T from_bytes(std::span<const std::uint8_t> bytes);
template <>
Request from_bytes<Request>(std::span<const std::uint8_t> bytes);
template <>
Response from_bytes<Response>(std::span<const std::uint8_t> bytes);
template <>
std::vector<Entry> from_bytes<std::vector<Entry>>(std::span<const std::uint8_t> bytes);

// The readable form used in error messages, e.g. "Data { len: 5 }". The request form of
// Hello leaves out the invitation secret.
std::string to_text(const Response& r);
std::string to_text(const Request& r);
// A text as the text forms show it: in double quotes, with escapes.
std::string quote_text(std::string_view text);
inline std::ostream& operator<<(std::ostream& os, const Response& r) {
  return os << to_text(r);
}
inline std::ostream& operator<<(std::ostream& os, const Request& r) {
  return os << to_text(r);
}

// JSON: {"size":..,"mtime_ns":..} and {"name":..,"is_dir":..,"version":{..}}. Readers
// take keys in any order and fail on a missing key.
void to_json(core::json::Ordered& j, const Version& v);
void to_json(core::json::Ordered& j, const Entry& e);
void from_json(const core::json::Value& j, Version& v);
void from_json(const core::json::Value& j, Entry& e);

}  // namespace lumora::proto

template <>
struct fmt::formatter<lumora::proto::Response> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const lumora::proto::Response& r, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(lumora::proto::to_text(r), ctx);
  }
};

template <>
struct fmt::formatter<lumora::proto::Request> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const lumora::proto::Request& r, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(lumora::proto::to_text(r), ctx);
  }
};
