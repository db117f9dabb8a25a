/*
 * Finds, installs and starts updates. Updater::check() fills in the endpoint, fetches the manifest
 * and returns an Update if the version on offer is newer. Updater::download_and_install() takes
 * that Update through a fixed order: parse key and signature, download, write a temporary file,
 * verify it, rename it over the program. Version comparison decides both whether an offer is newer
 * and whether an install is still due. The path and arguments recorded at process start serve
 * program_of() and exec_again(). The install mutex guards `installed_`.
 */
#include "shell/update.hpp"

#include <fcntl.h>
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
// 30 * 60'000 is 1,800,000 ms, or thirty minutes, for the whole build against one minute for the
// manifest.
constexpr std::chrono::milliseconds download_timeout{30 * 60'000};

// Returns a view into the caller's text, which must outlive it. The casts matter because
// std::isspace is undefined for negative char values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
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

// Parses one numeric part of a version; `text` is the whole version and serves only the error
// message. The complete part must be consumed, so "3.4" or "3x" fails, as do an empty part, a
// leading zero ("01", though "0" passes) and a value beyond 64 bits.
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

// The status and the start of the answer, on one line whatever the server sent.
std::string status_text(const http::Response& r) {
  // Trimming comes before the cut, so leading blank lines do not use up the 300 bytes. A body of
  // "Not\nFound" with status 404 gives "status 404: Not Found".
  auto body = std::string(trim(r.body).substr(0, 300));
  for (auto& c : body) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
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
  try {
    core::write_all(fd, bytes);
  } catch (const core::Error& e) {
    throw core::Error(fmt::format("the update could not be written: {}", e.what()));
  }
}

// If the link cannot be read, `program` stays empty, and program_of() and exec_again() report that
// later instead of failing here during static initialisation.
Invocation read_invocation() {
  Invocation out;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) out.program = exe;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string cur;
  for (char c : all) {
    // The kernel ends each argument with a NUL, so an argument is stored at its terminator and not
    // at the next one's start. This keeps empty arguments: "a", NUL, NUL gives "a" and "".
    if (c == '\0') {
      out.args.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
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

// Chosen at compile time: a 32-bit x86 build reports "i686" even on a 64-bit kernel, and so asks
// for a build of its own kind.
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
  // Build metadata is cut off first because it may itself contain "-": in "1.2.3+a-b" the dash
  // must not start a pre-release. It is checked for form and then dropped, so it plays no part in
  // compare().
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    auto build = s.substr(plus + 1);
    s = s.substr(0, plus);
    if (build.empty()) throw bad();
    for (std::size_t start = 0;;) {
      auto dot = build.find('.', start);
      // When no dot is left, npos as the length takes the rest of the text. A trailing or doubled
      // dot yields an empty identifier, which is refused.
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
      // Called for its checks alone; the result is discarded. It also refuses numbers beyond 64
      // bits, which is what lets compare() call std::stoull on a parsed identifier without an
      // overflow exception.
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
  // Reached with equal numbers. With no pre-release on either side the versions are equal;
  // otherwise the one without is greater, so 1.0.0-rc.1 sorts before 1.0.0.
  if (a.pre.empty() || b.pre.empty()) {
    return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  }
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    bool nx = all_digits(x), ny = all_digits(y);
    if (nx && ny) {
      // Compared as numbers, so beta.2 sorts before beta.11, which a comparison by bytes would
      // reverse.
      if (int c = three(std::stoull(x), std::stoull(y))) return c;
    } else if (nx != ny) {
      return nx ? -1 : 1;
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // All shared identifiers are equal, so the length decides: rc.1 (two) comes before rc.1.1
  // (three).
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
  // One pass over the input: inserted values go to `out` and are not scanned again, so a value
  // containing braces is not expanded. Names are matched with case, encoded braces without. Text
  // that matches no placeholder, an unknown name included, is copied one character at a time.
  while (i < endpoint.size()) {
    auto rest = endpoint.substr(i);
    bool done = false;
    for (const auto& h : holes) {
      // Either brace pair may be percent-encoded, as a URL library may have left it.
      for (auto open : {std::string_view("{{"), std::string_view("%7B%7B")}) {
        if (!starts_with_nocase(rest, open)) continue;
        auto after = rest.substr(open.size());
        if (!after.starts_with(h.name)) continue;
        after.remove_prefix(h.name.size());
        for (auto close : {std::string_view("}}"), std::string_view("%7D%7D")}) {
          if (!starts_with_nocase(after, close)) continue;
          out += h.value;
          // Skips the whole placeholder in the input: "{{arch}}" moves on by 2 + 4 + 2 = 8
          // characters, "%7B%7Barch%7D%7D" by 6 + 4 + 6 = 16.
          i += open.size() + h.name.size() + close.size();
          done = true;
          break;
        }
        if (done) break;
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
    // Decided before the platform entries are read, so a manifest with nothing newer is no error
    // even if it lacks an entry for this platform. Equal versions also end here, including those
    // that differ only in build metadata.
    if (!(Version::parse(current_version) < Version::parse(u.version))) return std::nullopt;

    const core::json::Value* entry = nullptr;
    if (const auto* platforms = f.find("platforms")) {
      core::json::Fields p(*platforms, "`platforms`");
      auto base = fmt::format("{}-{}", target(), arch());
      entry = p.find(fmt::format("{}-{}", base, package_name(package)));
      if (!entry) entry = p.find(base);
      // A missing platform entry is an error only when there is no top-level url to fall back on.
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

// ---- The plug-in ----

Updater::Updater(Config config, std::string current_version)
    : config_(std::move(config)), current_(std::move(current_version)) {}

std::optional<Update> Updater::check() const {
  if (config_.packages.empty()) throw core::Error("no package kind is configured for updates");
  // Only the first configured kind is asked for; it fills {{bundle_type}} and picks the manifest
  // entry.
  const auto package = config_.packages.front();
  auto url = expand_endpoint(config_.endpoint, current_, package);
  // Checked after expansion, on the address that will really be requested.
  if (!url.starts_with("https://")) {
    throw core::Error(fmt::format("the update address is not https: {}", url));
  }
  // The query and fragment are left out of the path check, so "/updates/latest.json?v=1" passes.
  // Without either, npos keeps the whole address.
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
  // The status is judged before `body_error`, so a refusal is reported with its status even if its
  // body was cut short.
  if (res.status < 200 || res.status > 299) {
    throw core::Error(fmt::format("the update server answered {}", status_text(res)));
  }
  if (res.body_error) {
    throw core::Error(fmt::format("the update manifest did not arrive whole: {}", *res.body_error));
  }
  return read_manifest(res.body, current_, package);
}

std::optional<std::string> Updater::installed() const {
  // download_and_install() holds this mutex from start to end, so a call made during an
  // installation waits for it to finish.
  std::lock_guard lock(install_mu_);
  return installed_;
}

void Updater::download_and_install(const Update& update) {
  std::lock_guard lock(install_mu_);
  // Also returns when the offer is older than what this process installed. `current_` does not
  // change after an install, so check() can go on offering the same version until the restart.
  if (installed_ && !(Version::parse(*installed_) < Version::parse(update.version))) return;

  // Everything that can be refused without the network is refused first.
  auto key = PublicKey::parse(config_.pubkey);
  auto sig = Signature::parse(update.signature);
  check_signer(sig, key);
  if (!update.url.starts_with("https://")) {
    throw core::Error(fmt::format("the update's download address is not https: {}", update.url));
  }
  // Resolved before the download, so an unknown program path fails without fetching anything.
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
  // For /opt/app/tool this gives /opt/app/.tool.update-XXXXXX. mkstemp writes the real name into
  // the same string, which is why `temp` is copied from it only afterwards.
  auto pattern = (dir / fmt::format(".{}.update-XXXXXX", program.filename().string())).string();
  int raw_fd = ::mkstemp(pattern.data());
  if (raw_fd < 0) {
    throw core::Error(fmt::format("the update cannot be written beside {}: {}", program.string(),
                                  std::strerror(errno)));
  }
  core::Fd fd(raw_fd);
  const std::filesystem::path temp = pattern;
  try {
    write_all(fd.get(), res.body);
    // Flushed before the rename, so that a crash cannot leave the program's name on a file whose
    // contents never reached the disk.
    if (::fsync(fd.get()) != 0) {
      throw core::Error(fmt::format("the update could not be written: {}", std::strerror(errno)));
    }
    // What is checked is what is on disk, read back through the same descriptor.
    verify_fd(fd.get(), sig, key);
    mode_t mode = 0755;
    struct stat st {};
    // Keeps the permissions of the file being replaced, or 0755 when there is none. The mask drops
    // the set-user-ID, set-group-ID and sticky bits. mkstemp created the file as 0600, so it is
    // not executable before this point.
    if (::stat(program.c_str(), &st) == 0) mode = st.st_mode & 0777;
    if (::fchmod(fd.get(), mode) != 0) {
      throw core::Error(
          fmt::format("the update could not be made executable: {}", std::strerror(errno)));
    }
    // Released before the rename because Linux refuses to execute a file that is still open for
    // writing.
    fd.reset();
    if (::rename(temp.c_str(), program.c_str()) != 0) {
      throw core::Error(fmt::format("the update could not replace {}: {}", program.string(),
                                    std::strerror(errno)));
    }
  } catch (...) {
    std::error_code ec;
    // The error_code overload does not throw on a failed removal, so the original error is the one
    // that reaches the caller.
    std::filesystem::remove(temp, ec);
    throw;
  }
  // Syncing the folder makes the rename itself durable. A failure here is not reported, as the new
  // program is already in place. A bare file name has an empty parent path, hence ".".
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
  // These pointers refer to the strings in `args`, which must stay unchanged until execv. The list
  // has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // exec discards the process's memory, and with it any buffered stdio output not yet written.
  std::fflush(nullptr);
  ::execv(how.program.c_str(), argv.data());
  return std::strerror(errno);
}

}  // namespace lumora::shell::update
