// An update server for tests: HTTPS on 127.0.0.1 with a certificate made on the spot,
// serving a manifest and builds signed by the real minisign with a key pair made for the
// test in its own temporary folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/testing.hpp"
#include "testing.hpp"

namespace lumora::update_testing {

// Temporary folders and whole files, as the engine's tests have them.
using lumora::testing::read_file;
using lumora::testing::TempDir;
using lumora::testing::write_file;

// Runs a program (no shell) and returns its exit status; its output goes to ours.
int run(const std::vector<std::string>& argv);

std::string base64(std::string_view bytes);

// A minisign key pair without a password (minisign -G -W).
class Signer {
 public:
  explicit Signer(std::filesystem::path dir);
  // The key file's text, and its base64 as the program's settings hold it.
  std::string pubkey_file() const;
  std::string pubkey() const;
  // minisign -S of `bytes`; prehashed unless `legacy` (-l). The signature file's text.
  std::string sign(std::string_view bytes, bool legacy = false,
                   const std::string& trusted_comment = {}) const;
  const std::filesystem::path& pub_path() const { return pub_; }

 private:
  std::filesystem::path dir_, pub_, key_;
  mutable int n_ = 0;
};

// Serves files by path; anything else is 404. Answers may also be set as whole scripts.
class UpdateServer {
 public:
  UpdateServer();
  std::string url(std::string_view path = "") const;
  const std::string& cert_pem() const;
  void put(std::string path, http::testing::Script answer);
  void put(std::string path, std::string body) {
    put(std::move(path), http::testing::Script::reply(200, std::move(body)));
  }
  // How many requests asked for `path`.
  std::size_t hits(std::string_view path) const;
  std::vector<http::testing::Received> received() const { return server_.received(); }

 private:
  struct Files {
    std::mutex mu;
    std::map<std::string, http::testing::Script, std::less<>> by_path;
  };
  std::shared_ptr<Files> files_;
  http::testing::ScriptedServer server_;
};

// A manifest offering `version` with `url` and `signature` (signature file text, sent as
// base64) at the top level.
std::string manifest(std::string_view version, std::string_view url, std::string_view signature);

}  // namespace lumora::update_testing
