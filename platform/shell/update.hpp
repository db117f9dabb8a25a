// The shell's self-update: asks the maker's update server for a manifest, downloads the
// offered build, checks its minisign signature and puts it in place of the running program,
// then starts the program again with the arguments it was started with.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::shell::update {

// What an update may be delivered as. The program file itself is the only kind so far.
enum class Package { program };
// "program"
std::string_view package_name(Package p);

// The operating system and processor this build runs on: "linux", "x86_64" / "aarch64"...
std::string_view target();
std::string_view arch();

struct Config {
  // The manifest URL: https, path ending in "/updates/latest.json". May hold the placeholders
  // {{current_version}}, {{target}}, {{arch}} and {{bundle_type}} (also percent-encoded).
  std::string endpoint;
  // The signing key: base64 of the minisign public key file.
  std::string pubkey;
  // The kinds this build installs, the preferred one first.
  std::vector<Package> packages = {Package::program};
  // Certificates trusted besides the system's, for a private or test server. Set in code
  // only: nothing outside the program can add a trust anchor.
  std::vector<std::string> trusted_pem;
  // The file an update replaces; empty: the program as it was started.
  std::filesystem::path program;
};

// An update on offer, as read from the manifest.
struct Update {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;  // base64 of the minisign signature file
  std::string current_version;
};

// ---- Versions ----

// A semantic version: MAJOR.MINOR.PATCH, an optional pre-release after "-", optional build
// metadata after "+" (ignored in comparisons). Throws core::Error on anything else.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;

  static Version parse(std::string_view text);
  // Precedence order: a pre-release sorts before its release; pre-release identifiers
  // compare numerically when both are numbers, numbers before words, words by bytes, and a
  // shorter list first when one is a prefix of the other.
  friend int compare(const Version& a, const Version& b);
  friend bool operator<(const Version& a, const Version& b) { return compare(a, b) < 0; }
};

// ---- Manifest ----

// The endpoint with its placeholders filled in.
std::string expand_endpoint(std::string_view endpoint, std::string_view current_version,
                            Package package);
// Reads a manifest. Nothing when its version is not newer than `current_version`; the url
// and signature come from `platforms` (by "linux-x86_64-program", then "linux-x86_64") or,
// without that key, from the top level.
std::optional<Update> read_manifest(std::string_view body, std::string_view current_version,
                                    Package package);

// ---- Signatures ----

struct PublicKey {
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, 32> key{};

  // From the base64 of a key file ("untrusted comment: ..." then the key line) or from the
  // key line alone. Throws core::Error "invalid update key: ...".
  static PublicKey parse(std::string_view base64_or_text);
};

struct Signature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 of the file
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> sig{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_sig{};

  // From the base64 of a signature file, or the file's text. Throws core::Error.
  static Signature parse(std::string_view base64_or_text);
};

// Throws core::Error "the update is signed by another key (...)" unless `sig` names `key`.
void check_signer(const Signature& sig, const PublicKey& key);

// Checks `sig` over the bytes, or over the whole file open at `fd` (read from its start).
// Throws core::Error naming what failed: the key id, the signature, the trusted comment.
void verify(std::span<const std::byte> data, const Signature& sig, const PublicKey& key);
void verify_fd(int fd, const Signature& sig, const PublicKey& key);

// ---- The plug-in ----

class Updater {
 public:
  Updater(Config config, std::string current_version);

  const Config& config() const { return config_; }
  const std::string& current_version() const { return current_; }

  // Asks the server (a blocking call). Nothing on 204 or when the version on offer is not
  // newer; throws core::Error with a clear text on a bad set-up, an unreachable server, a
  // status outside 200-299 (with the answer's text) or a bad manifest.
  std::optional<Update> check() const;

  // Downloads the update into a private file beside the program, verifies its signature and
  // only then makes it executable and renames it over the program (a blocking call). One
  // installation at a time: a second call for a version already installed by this process
  // finds the work done and returns. Throws core::Error; the program file is then untouched.
  void download_and_install(const Update& update);

  // The version this process installed, if any.
  std::optional<std::string> installed() const;

 private:
  Config config_;
  std::string current_;
  mutable std::mutex install_mu_;
  std::optional<std::string> installed_;
};

// ---- Restart ----

// The program file and arguments this process was started with, taken before main runs, so
// that a renamed-over program is still found by its path (/proc/self/exe then names the
// deleted file).
struct Invocation {
  std::filesystem::path program;
  std::vector<std::string> args;  // argv, argv[0] included
};
const Invocation& started_as();

// Replaces this process with the program at its recorded path and the same arguments.
// Returns only when exec failed, with the reason.
std::string exec_again(const Invocation& how = started_as());

}  // namespace lumora::shell::update
