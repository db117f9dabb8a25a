/*
 * Makes signed builds and serves them over HTTPS, so that the update tests use real keys,
 * signatures and TLS. A Signer runs minisign as a child process through run() and exchanges
 * payloads, keys and signatures with it as files in its folder. put() fills a map of paths that
 * the server's request handler reads, and both hold the map's mutex. manifest() wraps a signature
 * from sign() in the JSON that put() then offers.
 */
#include "update_testing.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

extern char** environ;

namespace lumora::update_testing {

// Looks the program up in PATH. Gives -1 if it cannot be started and 128 plus the signal number if
// a signal ended it, so callers need only compare with 0.
int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string base64(std::string_view in) {
  static constexpr char table[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The casts keep bytes from 0x80 up from being sign-extended over their neighbours. "Man" is
    // 0x4D616E, giving 19, 22, 5 and 46, so "TWFu".
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  // One byte is left: "M" gives 19 and 16, so "TQ==".
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    // Two bytes are left: "Ma" gives 19, 22 and 4, so "TWE=".
    unsigned v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Signer::Signer(std::filesystem::path dir)
    : dir_(std::move(dir)), pub_(dir_ / "update.pub"), key_(dir_ / "update.key") {
  if (run({"minisign", "-q", "-G", "-W", "-p", pub_.string(), "-s", key_.string()}) != 0) {
    throw std::runtime_error("minisign -G failed");
  }
}

std::string Signer::pubkey_file() const {
  return read_file(pub_);
}
std::string Signer::pubkey() const {
  return base64(pubkey_file());
}

std::string Signer::sign(std::string_view bytes, bool legacy,
                         const std::string& trusted_comment) const {
  // A number per call gives each payload and signature its own files. The counter is a plain int,
  // so one Signer must not sign from two threads at once.
  auto n = n_++;
  auto file = dir_ / fmt::format("payload-{}", n);
  auto sig = dir_ / fmt::format("payload-{}.minisig", n);
  write_file(file, bytes);
  std::vector<std::string> argv = {"minisign", "-q",          "-S", "-s",        key_.string(),
                                   "-m",       file.string(), "-x", sig.string()};
  if (legacy) argv.push_back("-l");
  if (!trusted_comment.empty()) {
    argv.push_back("-t");
    argv.push_back(trusted_comment);
  }
  if (run(argv) != 0) throw std::runtime_error("minisign -S failed");
  return read_file(sig);
}

// The handler holds its own reference to the map, so the map lasts as long as the handler does.
UpdateServer::UpdateServer()
    : files_(std::make_shared<Files>()),
      server_([files = files_](const http::testing::Received& r) {
        std::lock_guard lock(files->mu);
        // Without a "?" find gives npos and the whole target is kept.
        auto path = r.target.substr(0, r.target.find('?'));
        // The answer is copied while the lock is held, so a later put() cannot change it under the
        // reader.
        if (auto it = files->by_path.find(path); it != files->by_path.end()) return it->second;
        return http::testing::Script::reply(404, "not found");
      }) {}

std::string UpdateServer::url(std::string_view path) const {
  return server_.url() + std::string(path);
}

const std::string& UpdateServer::cert_pem() const {
  return server_.certificate().cert_pem;
}

void UpdateServer::put(std::string path, http::testing::Script answer) {
  std::lock_guard lock(files_->mu);
  // Replaces an earlier answer for the path, which tests rely on to swap a manifest or build.
  files_->by_path.insert_or_assign(std::move(path), std::move(answer));
}

// Counts requests whatever they were answered with, 404 included, and ignores their query.
std::size_t UpdateServer::hits(std::string_view path) const {
  std::size_t n = 0;
  for (const auto& r : server_.received()) {
    if (std::string_view(r.target).substr(0, r.target.find('?')) == path) ++n;
  }
  return n;
}

std::string manifest(std::string_view version, std::string_view url, std::string_view signature) {
  nlohmann::json m = {{"version", version},
                      {"notes", "fixes"},
                      {"pub_date", "2026-12-01T10:00:00Z"},
                      {"url", url},
                      {"signature", base64(signature)}};
  return m.dump();
}

}  // namespace lumora::update_testing
