#include "shell/update.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "core/error.hpp"
#include "core/file.hpp"
#include "core/json.hpp"
#include "http/http.hpp"

namespace lumora::shell::update {

namespace {

constexpr std::string_view manifest_path = "/updates/latest.json";
// Bounds of what the server may send: a manifest is small; a build is large but finite.
constexpr std::size_t max_manifest = std::size_t{1} << 20;
constexpr std::size_t max_payload = std::size_t{1} << 30;
constexpr std::chrono::milliseconds manifest_timeout{60'000};
constexpr std::chrono::milliseconds download_timeout{30 * 60'000};

void sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) throw core::Error("the signature library could not be initialised");
}

std::string hex(std::span<const unsigned char> bytes) {
  // minisign prints key ids as the little-endian number they hold.
  std::string out;
  for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

std::vector<unsigned char> from_base64(std::string_view text) {
  std::vector<unsigned char> out(text.size());
  std::size_t len = 0;
  const char* end = nullptr;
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
  if (given.starts_with("untrusted comment:")) return std::string(given);
  auto raw = from_base64(given);
  return std::string(raw.begin(), raw.end());
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

std::uint64_t numeric(std::string_view s, std::string_view text) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() ||
      (s.size() > 1 && s.front() == '0')) {
    throw core::Error(fmt::format("invalid version \"{}\"", text), core::ErrorKind::invalid_data);
  }
  return v;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string status_text(const http::Response& r) {
  auto body = trim(r.body);
  if (body.size() > 300) body = body.substr(0, 300);
  if (body.empty()) return fmt::format("status {}", r.status);
  return fmt::format("status {}: {}", r.status, body);
}

std::filesystem::path program_of(const Config& c) {
  if (!c.program.empty()) return c.program;
  const auto& p = started_as().program;
  if (p.empty()) throw core::Error("the program's own path is unknown");
  return p;
}

// Everything or an error: a short write on a regular file is retried.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw core::from_errno(errno, "writing the update");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

Invocation read_invocation() {
  Invocation out;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) out.program = exe;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string cur;
  for (char c : all) {
    if (c == '\0') {
      out.args.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

// Taken while the process starts, before anything could have renamed the program.
const Invocation recorded = read_invocation();

}  // namespace

std::string_view package_name(Package p) {
  switch (p) {
    case Package::program:
      return "program";
  }
  return "program";
}

std::string_view target() {
  return "linux";
}

std::string_view arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

// ---- Versions ----

Version Version::parse(std::string_view text) {
  auto bad = [&] {
    return core::Error(fmt::format("invalid version \"{}\"", text), core::ErrorKind::invalid_data);
  };
  auto s = text;
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    auto build = s.substr(plus + 1);
    s = s.substr(0, plus);
    if (build.empty()) throw bad();
    for (std::size_t start = 0;;) {
      auto dot = build.find('.', start);
      auto id = build.substr(start, dot == std::string_view::npos ? dot : dot - start);
      if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
          })) {
        throw bad();
      }
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
  }
  Version v;
  std::string_view core_part = s;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    core_part = s.substr(0, dash);
    auto pre = s.substr(dash + 1);
    if (pre.empty()) throw bad();
    for (std::size_t start = 0;;) {
      auto dot = pre.find('.', start);
      auto id = pre.substr(start, dot == std::string_view::npos ? dot : dot - start);
      if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
          })) {
        throw bad();
      }
      if (all_digits(id)) numeric(id, text);  // no leading zeros in numeric identifiers
      v.pre.emplace_back(id);
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
  }
  auto d1 = core_part.find('.');
  if (d1 == std::string_view::npos) throw bad();
  auto d2 = core_part.find('.', d1 + 1);
  if (d2 == std::string_view::npos) throw bad();
  v.major = numeric(core_part.substr(0, d1), text);
  v.minor = numeric(core_part.substr(d1 + 1, d2 - d1 - 1), text);
  v.patch = numeric(core_part.substr(d2 + 1), text);
  return v;
}

int compare(const Version& a, const Version& b) {
  auto three = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = three(a.major, b.major)) return c;
  if (int c = three(a.minor, b.minor)) return c;
  if (int c = three(a.patch, b.patch)) return c;
  if (a.pre.empty() || b.pre.empty()) {
    return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  }
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    bool nx = all_digits(x), ny = all_digits(y);
    if (nx && ny) {
      if (int c = three(std::stoull(x), std::stoull(y))) return c;
    } else if (nx != ny) {
      return nx ? -1 : 1;
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  return three(a.pre.size(), b.pre.size());
}

// ---- Manifest ----

std::string expand_endpoint(std::string_view endpoint, std::string_view current_version,
                            Package package) {
  struct Hole {
    std::string_view name;
    std::string_view value;
  };
  const Hole holes[] = {{"current_version", current_version},
                        {"target", target()},
                        {"arch", arch()},
                        {"bundle_type", package_name(package)}};
  std::string out;
  std::size_t i = 0;
  while (i < endpoint.size()) {
    auto rest = endpoint.substr(i);
    bool done = false;
    for (const auto& h : holes) {
      for (bool encoded : {false, true}) {
        auto open = encoded ? std::string_view("%7B%7B") : std::string_view("{{");
        auto close = encoded ? std::string_view("%7D%7D") : std::string_view("}}");
        if (!starts_with_nocase(rest, open)) continue;
        auto after = rest.substr(open.size());
        if (!after.starts_with(h.name)) continue;
        if (!starts_with_nocase(after.substr(h.name.size()), close)) continue;
        out += h.value;
        i += open.size() + h.name.size() + close.size();
        done = true;
        break;
      }
      if (done) break;
    }
    if (!done) out += endpoint[i++];
  }
  return out;
}

std::optional<Update> read_manifest(std::string_view body, std::string_view current_version,
                                    Package package) {
  try {
    auto doc = core::json::parse(body);
    core::json::Fields f(doc, "the manifest");
    Update u;
    u.version = f.text("version");
    u.notes = f.opt_text("notes").value_or("");
    u.pub_date = f.opt_text("pub_date").value_or("");
    u.current_version = std::string(current_version);
    if (!(Version::parse(current_version) < Version::parse(u.version))) return std::nullopt;

    const core::json::Value* entry = nullptr;
    if (const auto* platforms = f.find("platforms")) {
      core::json::Fields p(*platforms, "`platforms`");
      auto base = fmt::format("{}-{}", target(), arch());
      entry = p.find(fmt::format("{}-{}", base, package_name(package)));
      if (!entry) entry = p.find(base);
      if (!entry && !f.find("url")) {
        throw core::Error(fmt::format("it offers nothing for {}", base));
      }
    }
    const auto& from = entry ? *entry : doc;
    core::json::Fields e(from, "the platform's entry");
    u.url = e.text("url");
    // A missing signature is refused by the installation, never skipped.
    u.signature = e.opt_text("signature").value_or("");
    return u;
  } catch (const std::exception& e) {
    throw core::Error(fmt::format("invalid update manifest: {}", core::chain(e)),
                      core::ErrorKind::invalid_data);
  }
}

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
      line = text;
    }
    if (text.starts_with("untrusted comment:")) {
      auto ls = lines(text);
      if (ls.size() < 2) throw core::Error("the key line is missing");
      line = trim(ls[1]);
    }
    auto raw = from_base64(line);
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
    if (ls.size() < 4) throw core::Error("truncated");
    if (!ls[0].starts_with("untrusted comment:")) throw core::Error("no untrusted comment");
    auto raw = from_base64(trim(ls[1]));
    if (raw.size() != 74) throw core::Error("wrong length");
    Signature s;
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

void check_key_id(const Signature& sig, const PublicKey& key) {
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

void verify(std::span<const std::byte> data, const Signature& sig, const PublicKey& key) {
  sodium_ready();
  check_key_id(sig, key);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  if (sig.prehashed) {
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
  check_key_id(sig, key);
  std::vector<unsigned char> buf(std::size_t{4} << 20);
  auto read_at = [&](unsigned char* into, std::size_t want, off_t at) -> std::size_t {
    for (;;) {
      auto n = ::pread(fd, into, want, at);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) throw core::from_errno(errno, "reading the update");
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
    std::vector<unsigned char> all;
    off_t at = 0;
    while (auto n = read_at(buf.data(), buf.size(), at)) {
      if (all.size() + n > max_payload) throw core::Error("the update is too large");
      all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      at += static_cast<off_t>(n);
    }
    check_detached(all.data(), all.size(), sig, key);
  }
  check_comment(sig, key);
}

// ---- The plug-in ----

Updater::Updater(Config config, std::string current_version)
    : config_(std::move(config)), current_(std::move(current_version)) {}

std::optional<Update> Updater::check() const {
  if (config_.packages.empty()) throw core::Error("no package kind is configured for updates");
  const auto package = config_.packages.front();
  auto url = expand_endpoint(config_.endpoint, current_, package);
  if (!url.starts_with("https://")) {
    throw core::Error(fmt::format("the update address is not https: {}", url));
  }
  auto query = url.find_first_of("?#");
  if (!std::string_view(url).substr(0, query).ends_with(manifest_path)) {
    throw core::Error(fmt::format("the update address does not end in {}: {}", manifest_path, url));
  }
  http::Request req;
  req.method = "GET";
  req.url = url;
  req.timeout = manifest_timeout;
  req.extra_pem = config_.trusted_pem;
  req.max_body = max_manifest;
  req.header("accept", "application/json");
  http::Response res;
  try {
    res = http::send(req);
  } catch (const std::exception& e) {
    throw core::Error(fmt::format("the update server could not be reached: {}", core::chain(e)));
  }
  if (res.status == 204) return std::nullopt;
  if (res.status < 200 || res.status > 299) {
    throw core::Error(fmt::format("the update server answered {}", status_text(res)));
  }
  if (res.body_error) {
    throw core::Error(fmt::format("the update manifest did not arrive whole: {}", *res.body_error));
  }
  return read_manifest(res.body, current_, package);
}

std::optional<std::string> Updater::installed() const {
  std::lock_guard lock(install_mu_);
  return installed_;
}

void Updater::download_and_install(const Update& update) {
  std::lock_guard lock(install_mu_);
  if (installed_ && !(Version::parse(*installed_) < Version::parse(update.version))) return;

  // Everything that can be refused without the network is refused first.
  auto key = PublicKey::parse(config_.pubkey);
  auto sig = Signature::parse(update.signature);
  check_key_id(sig, key);
  if (!update.url.starts_with("https://")) {
    throw core::Error(fmt::format("the update's download address is not https: {}", update.url));
  }
  const auto program = program_of(config_);

  http::Request req;
  req.method = "GET";
  req.url = update.url;
  req.timeout = download_timeout;
  req.extra_pem = config_.trusted_pem;
  req.max_body = max_payload;
  http::Response res;
  try {
    res = http::send(req);
  } catch (const std::exception& e) {
    throw core::Error(fmt::format("the update could not be downloaded: {}", core::chain(e)));
  }
  if (res.status < 200 || res.status > 299) {
    throw core::Error(fmt::format("the update download answered {}", status_text(res)));
  }
  if (res.body_error) {
    throw core::Error(fmt::format("the update download was cut: {}", *res.body_error));
  }

  // A private file beside the program, so that the final rename stays on one file system.
  auto dir = program.parent_path();
  auto pattern = (dir / ("." + program.filename().string() + ".update-XXXXXX")).string();
  int raw_fd = ::mkstemp(pattern.data());
  if (raw_fd < 0) {
    throw core::Error(fmt::format("the update cannot be written beside {}: {}", program.string(),
                                  std::strerror(errno)));
  }
  core::Fd fd(raw_fd);
  const std::filesystem::path temp = pattern;
  try {
    write_all(fd.get(), res.body);
    if (::fsync(fd.get()) != 0) throw core::from_errno(errno, "writing the update");
    // What is checked is what is on disk, read back through the same descriptor.
    verify_fd(fd.get(), sig, key);
    mode_t mode = 0755;
    struct stat st {};
    if (::stat(program.c_str(), &st) == 0) mode = st.st_mode & 0777;
    if (::fchmod(fd.get(), mode) != 0)
      throw core::from_errno(errno, "making the update executable");
    fd.reset();
    if (::rename(temp.c_str(), program.c_str()) != 0) {
      throw core::Error(fmt::format("the update could not replace {}: {}", program.string(),
                                    std::strerror(errno)));
    }
  } catch (...) {
    std::error_code ec;
    std::filesystem::remove(temp, ec);
    throw;
  }
  if (int d = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    ::fsync(d);
    ::close(d);
  }
  installed_ = update.version;
}

// ---- Restart ----

const Invocation& started_as() {
  return recorded;
}

std::string exec_again(const Invocation& how) {
  if (how.program.empty()) return "the program's own path is unknown";
  std::vector<std::string> args = how.args;
  if (args.empty()) args.push_back(how.program.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  ::execv(how.program.c_str(), argv.data());
  return std::strerror(errno);
}

}  // namespace lumora::shell::update
