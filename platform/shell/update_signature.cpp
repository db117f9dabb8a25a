/*
 * Reads minisign keys and signatures and checks a build against them with libsodium. The two parse
 * functions turn text into fixed-size fields and refuse a wrong length or algorithm, so the checks
 * can rely on the layout. verify works on bytes in memory and verify_fd on an open file, but both
 * take the same path: key id, then the file's signature, then the signature over the trusted
 * comment. Failure is reported by throwing, so a normal return means that each check passed.
 */
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/error.hpp"
#include "shell/update.hpp"

namespace lumora::shell::update {

namespace {

// Equal to the download limit of the same name in update.cpp; here it bounds the copy that
// verify_fd holds in memory.
constexpr std::size_t max_payload = std::size_t{1} << 30;

void sodium_ready() {
  // The static runs sodium_init once even with several threads, and a failure is remembered for
  // later calls. sodium_init returns 1 when the library was already set up, which also counts as
  // success.
  static const bool ok = sodium_init() >= 0;
  if (!ok) throw core::Error("the signature library could not be initialised");
}

std::string hex(std::span<const unsigned char> bytes) {
  // minisign prints key ids as the little-endian number they hold.
  std::string out;
  // Walks backwards to put the highest byte first: the bytes 01 02 print as "0201".
  for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

std::vector<unsigned char> from_base64(std::string_view text) {
  // Decoded data is shorter than its base64 text, so the text's size is always enough room.
  std::vector<unsigned char> out(text.size());
  std::size_t len = 0;
  const char* end = nullptr;
  // Passing `end` makes the decoder stop at the first foreign character instead of failing, so the
  // comparison is what refuses trailing text. No characters are skipped, so callers trim first.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    throw core::Error("not base64");
  }
  out.resize(len);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Returns views into `text`, which must outlive them. Empty lines are kept because the parsers go
// by position: "a\r\n\nb\n" gives "a", "" and "b", with no extra line for the final newline.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The text of a minisign file given either as itself or as base64 of itself.
std::string file_text(std::string_view given) {
  given = trim(given);
  // The colon is not a base64 character, so a plain file cannot be mistaken for an encoded one.
  if (given.starts_with("untrusted comment:")) return std::string(given);
  auto raw = from_base64(given);
  return std::string(raw.begin(), raw.end());
}

}  // namespace

// ---- Signatures ----

PublicKey PublicKey::parse(std::string_view given) {
  sodium_ready();
  try {
    if (trim(given).empty()) throw core::Error("none is configured");
    auto text = std::string(trim(given));
    std::string_view line = text;
    if (!text.starts_with("untrusted comment:")) {
      // The base64 of a key file, or the key line itself.
      auto raw = from_base64(text);
      std::string decoded(raw.begin(), raw.end());
      if (decoded.starts_with("untrusted comment:")) text = std::move(decoded);
      // `line` has to be set again here, since `text` may just have been replaced and the old view
      // would point to freed or changed bytes.
      line = text;
    }
    if (text.starts_with("untrusted comment:")) {
      auto ls = lines(text);
      if (ls.size() < 2) throw core::Error("the key line is missing");
      line = trim(ls[1]);
    }
    // Both forms meet here: the second line of a key file, or the lone key line, which is decoded
    // a second time because the first result only served to look for a comment.
    auto raw = from_base64(line);
    // 2 bytes of algorithm, 8 of key id and 32 of key make 42; the copies below use the offsets 2
    // and 10.
    if (raw.size() != 42) throw core::Error("wrong length");
    if (raw[0] != 'E' || raw[1] != 'd') throw core::Error("not an Ed25519 key");
    PublicKey k;
    std::copy_n(raw.begin() + 2, 8, k.id.begin());
    std::copy_n(raw.begin() + 10, 32, k.key.begin());
    return k;
  } catch (const std::exception& e) {
    throw core::Error(fmt::format("invalid update key: {}", core::chain(e)),
                      core::ErrorKind::invalid_data);
  }
}

Signature Signature::parse(std::string_view given) {
  sodium_ready();
  try {
    if (trim(given).empty()) throw core::Error("the update carries none");
    auto text = file_text(given);
    auto ls = lines(text);
    // The four lines are an untrusted comment, the signature, the trusted comment and the
    // signature over that comment. Further lines are ignored.
    if (ls.size() < 4) throw core::Error("truncated");
    if (!ls[0].starts_with("untrusted comment:")) throw core::Error("no untrusted comment");
    auto raw = from_base64(trim(ls[1]));
    // 2 bytes of algorithm, 8 of key id and 64 of signature make 74.
    if (raw.size() != 74) throw core::Error("wrong length");
    Signature s;
    // The case of the second letter decides what was signed: "ED" means the file's hash, "Ed" the
    // file's own bytes.
    if (raw[0] == 'E' && raw[1] == 'D') {
      s.prehashed = true;
    } else if (raw[0] == 'E' && raw[1] == 'd') {
      s.prehashed = false;
    } else {
      throw core::Error("unknown algorithm");
    }
    std::copy_n(raw.begin() + 2, 8, s.key_id.begin());
    std::copy_n(raw.begin() + 10, 64, s.sig.begin());
    constexpr std::string_view tc = "trusted comment: ";
    if (!ls[2].starts_with(tc)) throw core::Error("no trusted comment");
    // Kept without trimming, because check_comment needs exactly the bytes that were signed; a
    // lost trailing space would make it fail.
    s.trusted_comment = std::string(ls[2].substr(tc.size()));
    auto global = from_base64(trim(ls[3]));
    if (global.size() != 64) throw core::Error("the comment signature has the wrong length");
    std::copy(global.begin(), global.end(), s.global_sig.begin());
    return s;
  } catch (const std::exception& e) {
    throw core::Error(fmt::format("invalid update signature: {}", core::chain(e)),
                      core::ErrorKind::invalid_data);
  }
}

namespace {

// The id is a label and proves nothing by itself. Comparing it first gives a clearer error than a
// failed signature when another key was used.
void check_key_id_of(const Signature& sig, const PublicKey& key) {
  if (sig.key_id != key.id) {
    throw core::Error(fmt::format("the update is signed by another key ({}, expected {})",
                                  hex(sig.key_id), hex(key.id)),
                      core::ErrorKind::invalid_data);
  }
}

void check_detached(const unsigned char* msg, std::size_t len, const Signature& sig,
                    const PublicKey& key) {
  if (crypto_sign_verify_detached(sig.sig.data(), msg, len, key.key.data()) != 0) {
    throw core::Error("the update's signature does not match the downloaded file",
                      core::ErrorKind::invalid_data);
  }
}

// The signed message is the 64 signature bytes followed by the comment text. This ties the comment
// to this one signature, so it cannot be moved to another file's.
void check_comment(const Signature& sig, const PublicKey& key) {
  std::vector<unsigned char> msg(sig.sig.begin(), sig.sig.end());
  msg.insert(msg.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_sig.data(), msg.data(), msg.size(), key.key.data()) !=
      0) {
    throw core::Error("the update signature's trusted comment does not verify",
                      core::ErrorKind::invalid_data);
  }
}

}  // namespace

// Lets download_and_install refuse a foreign key before the download; the verify functions repeat
// the comparison themselves.
void check_signer(const Signature& sig, const PublicKey& key) {
  check_key_id_of(sig, key);
}

void verify(std::span<const std::byte> data, const Signature& sig, const PublicKey& key) {
  sodium_ready();
  check_key_id_of(sig, key);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  if (sig.prehashed) {
    // The digest length is an input to BLAKE2b, so it must be the full 64 bytes here and in
    // verify_fd; a shorter one would be a different hash, not a prefix.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), p, data.size(), nullptr, 0);
    check_detached(digest.data(), digest.size(), sig, key);
  } else {
    check_detached(p, data.size(), sig, key);
  }
  check_comment(sig, key);
}

void verify_fd(int fd, const Signature& sig, const PublicKey& key) {
  sodium_ready();
  check_key_id_of(sig, key);
  // Chunks small enough to stay in the processor cache between the read and the hash.
  std::vector<unsigned char> buf(std::size_t{128} << 10);
  // Reads at an explicit offset, so the descriptor's own position, left at the end after writing,
  // does not matter. Returns 0 at the end of the file, which stops the loops below, and may return
  // less than was asked for.
  auto read_at = [&](unsigned char* into, std::size_t want, off_t at) -> std::size_t {
    for (;;) {
      auto n = ::pread(fd, into, want, at);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) {
        throw core::Error(fmt::format("the update could not be read: {}", std::strerror(errno)));
      }
    }
  };
  if (sig.prehashed) {
    crypto_generichash_state st;
    crypto_generichash_init(&st, nullptr, 0, crypto_generichash_BYTES_MAX);
    off_t at = 0;
    while (auto n = read_at(buf.data(), buf.size(), at)) {
      crypto_generichash_update(&st, buf.data(), n);
      at += static_cast<off_t>(n);
    }
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_final(&st, digest.data(), digest.size());
    check_detached(digest.data(), digest.size(), sig, key);
  } else {
    // Without prehashing the signature covers the file itself, and libsodium's detached check
    // wants the message in one piece, so the file is gathered in memory.
    std::vector<unsigned char> all;
    // The size is merely a hint that saves reallocations. If lseek fails or gives an excessive
    // value, nothing is reserved and the loop enforces the limit.
    if (auto end = ::lseek(fd, 0, SEEK_END);
        end > 0 && static_cast<std::size_t>(end) <= max_payload) {
      all.reserve(static_cast<std::size_t>(end));
    }
    off_t at = 0;
    while (auto n = read_at(buf.data(), buf.size(), at)) {
      // Tested before the chunk is added, so `all` never grows past the limit; a file of exactly
      // that size still passes.
      if (all.size() + n > max_payload) throw core::Error("the update is too large");
      all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      at += static_cast<off_t>(n);
    }
    check_detached(all.data(), all.size(), sig, key);
  }
  check_comment(sig, key);
}

}  // namespace lumora::shell::update
