// The self-update plug-in against a real HTTPS server on 127.0.0.1 and builds signed by the
// real minisign.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "core/error.hpp"
#include "shell/update.hpp"
#include "update_testing.hpp"

using namespace lumora;
using namespace lumora::update_testing;
using shell::update::Config;
using shell::update::Update;
using shell::update::Updater;

namespace {

// Each Updater here claims this version, and the manifest rows are built around it: 1.1.14 counts
// as newer, while 1.1.9 counts as older although it would sort after 1.1.13 as plain text.
constexpr std::string_view running = "1.1.13";
// The two builds differ in content and length, so comparing the whole file tells which one is in
// place.
const std::string old_build = "#!/bin/sh\necho old build\n";
const std::string new_build = "#!/bin/sh\necho new build, a little longer\n";

// Turns the outcome of fn into text the tests can search. Success gives "(no error)", which holds
// none of the expected messages, so a missing failure also fails the search. Exceptions not
// derived from std::exception pass through.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Gives each test its own server, key pair and installed program. The keys live in a second folder
// because expect_untouched() counts the entries of the program's folder.
class UpdatePlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    program = dir.path() / "lumora-zadud";
    write_file(program, old_build);
    ::chmod(program.c_str(), 0755);
  }

  // An empty endpoint stands for the manifest path on the test server. The server's own
  // certificate is listed as trusted, as the TLS connection would be refused without it.
  Config config(std::string endpoint = {}) const {
    Config c;
    c.endpoint = endpoint.empty() ? server.url("/updates/latest.json") : endpoint;
    c.pubkey = signer.pubkey();
    c.trusted_pem = {server.cert_pem()};
    c.program = program;
    return c;
  }

  // Builds by hand what check() would return, so the download tests need no manifest. The
  // signature is passed as the signature file's text and encoded here.
  Update offer(std::string url, std::string signature) const {
    Update u;
    u.version = "1.2.0";
    u.url = std::move(url);
    u.signature = base64(signature);
    u.current_version = std::string(running);
    return u;
  }

  // The folder holds the program and nothing else (no temporary file left behind).
  void expect_untouched() const {
    EXPECT_EQ(read_file(program), old_build);
    struct stat st {};
    // ASSERT leaves only this helper when stat fails, not the calling test; it keeps st from being
    // read unfilled.
    ASSERT_EQ(::stat(program.c_str(), &st), 0);
    // The mask drops the file type bits, which stat reports in the same field, and leaves the
    // permissions to compare with the 0755 set in SetUp().
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    std::size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      ++entries;
      EXPECT_EQ(e.path(), program) << "left behind: " << e.path();
    }
    EXPECT_EQ(entries, 1u);
  }

  TempDir dir;
  TempDir keys;
  // Must stay below keys: members are constructed in declaration order, and the Signer writes its
  // key pair into that folder at once.
  Signer signer{keys.path()};
  UpdateServer server;
  std::filesystem::path program;
};

// Runs check() over a table of server answers. Each row replaces the answer at the same path and
// uses a new Updater; a row with an error text expects a throw, and the others expect an update or
// none.
TEST_F(UpdatePlugin, ManifestCases) {
  // This is no complete signature, yet the rows using it expect check() to succeed: judging the
  // signature is left to download_and_install().
  const auto sig = base64("untrusted comment: x\n");
  struct Case {
    std::string name;
    http::testing::Script answer;
    // Empty both when the answer means no update and when an error is expected; the error field
    // tells the two apart.
    std::optional<std::string> version;  // the update found
    std::string error;                   // or the error's text contains this
    std::string url = "https://example.org/build";
  };
  auto json = [&](std::string body) { return http::testing::Script::reply(200, std::move(body)); };
  // The doubled braces are fmt's escape for a literal brace; only the version and the signature
  // are filled in.
  auto top = [&](std::string version) {
    return fmt::format(R"({{"version":"{}","notes":"n","pub_date":"2026-12-01T10:00:00Z",)"
                       R"("url":"https://example.org/build","signature":"{}"}})",
                       version, sig);
  };
  // The version rows fix the ordering: 1.1.14-beta.2 is above 1.1.13, 1.1.13-rc.1 is below it, and
  // +20261201 changes nothing. The platform rows build their keys with arch(), so they hold on
  // whatever CPU runs the test, and expect "linux-ARCH-program" to win over plain "linux-ARCH". A
  // server error's text is expected on one line, "down\nfor repairs\n" becoming "down for
  // repairs".
  std::vector<Case> cases = {
      {"newer", json(top("1.2.0")), "1.2.0", ""},
      {"newer patch", json(top("1.1.14")), "1.1.14", ""},
      {"equal", json(top("1.1.13")), std::nullopt, ""},
      {"older", json(top("1.1.9")), std::nullopt, ""},
      {"pre-release of a newer version", json(top("1.1.14-beta.2")), "1.1.14-beta.2", ""},
      {"pre-release of the running version", json(top("1.1.13-rc.1")), std::nullopt, ""},
      {"build metadata only", json(top("1.1.13+20261201")), std::nullopt, ""},
      {"no update", http::testing::Script::reply(204), std::nullopt, ""},
      {"server error", http::testing::Script::reply(500, "database on fire"), std::nullopt,
       "the update server answered status 500: database on fire"},
      {"an answer on several lines", http::testing::Script::reply(503, "down\nfor repairs\n"),
       std::nullopt, "the update server answered status 503: down for repairs"},
      {"not found", http::testing::Script::reply(404), std::nullopt,
       "the update server answered status 404"},
      {"invalid JSON", json("{\"version\": "), std::nullopt, "invalid update manifest"},
      {"duplicate key", json(R"({"version":"1.2.0","version":"1.3.0","url":"https://x/y"})"),
       std::nullopt, "duplicate field `version`"},
      {"not a version", json(top("one.two")), std::nullopt, "invalid version \"one.two\""},
      {"missing url", json(R"({"version":"1.2.0","signature":"x"})"), std::nullopt,
       "missing field `url`"},
      {"platform key",
       json(
           R"({"version":"1.3.0","platforms":{"windows-x86_64":{"url":"https://w","signature":"w"},)"
           R"("linux-)" +
           std::string(shell::update::arch()) +
           R"(":{"url":"https://example.org/linux","signature":"s"}}})"),
       "1.3.0", "", "https://example.org/linux"},
      {"platform key with package kind",
       json(R"({"version":"1.3.0","platforms":{"linux-)" + std::string(shell::update::arch()) +
            R"(":{"url":"https://example.org/plain","signature":"s"},"linux-)" +
            std::string(shell::update::arch()) +
            R"(-program":{"url":"https://example.org/program","signature":"s"}}})"),
       "1.3.0", "", "https://example.org/program"},
      {"other platforms only",
       json(
           R"({"version":"1.3.0","platforms":{"darwin-aarch64":{"url":"https://m","signature":"s"}}})"),
       std::nullopt, "offers nothing for linux-"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.put("/updates/latest.json", c.answer);
    Updater updater(config(), std::string(running));
    if (!c.error.empty()) {
      // The streamed part is evaluated only when the expectation fails, so a passing row calls
      // check() once and a failing one calls it again to show the full text.
      EXPECT_NE(error_of([&] { updater.check(); }).find(c.error), std::string::npos)
          << error_of([&] { updater.check(); });
      continue;
    }
    auto found = updater.check();
    // Has to be fatal: the block below dereferences c.version whenever an update was found.
    ASSERT_EQ(found.has_value(), c.version.has_value());
    if (found) {
      EXPECT_EQ(found->version, *c.version);
      EXPECT_EQ(found->url, c.url);
      EXPECT_EQ(found->current_version, running);
    }
  }
  // at(0) is the request of the first row, and throws if the server received nothing.
  EXPECT_EQ(server.received().at(0).method, "GET");
}

// Covers what happens to the endpoint before and during the request: placeholders are filled in,
// and addresses with the wrong scheme or path are refused.
TEST_F(UpdatePlugin, EndpointPlaceholdersAndRefusedAddresses) {
  server.put("/updates/latest.json", http::testing::Script::reply(204));
  // The placeholders come in three spellings: plain braces, %7B/%7D and %7b/%7d. All must be
  // replaced, since an endpoint may have been percent-encoded before it reached the settings.
  Updater updater(
      config(server.url("/updates/latest.json?v={{current_version}}&t=%7B%7Btarget%7D%7D"
                        "&a={{arch}}&k=%7b%7bbundle_type%7d%7d")),
      std::string(running));
  EXPECT_FALSE(updater.check());
  // The recorded target still has its query, although the server drops the query when it looks up
  // the answer.
  EXPECT_EQ(
      server.received().back().target,
      fmt::format("/updates/latest.json?v=1.1.13&t=linux&a={}&k=program", shell::update::arch()));

  auto http_url = "http" + server.url("/updates/latest.json").substr(5);
  EXPECT_EQ(error_of([&] { Updater(config(http_url), "1.1.13").check(); }),
            "the update address is not https: " + http_url);
  // Nothing is served at /latest.json, so without the path check the error would be a 404 status
  // and not this text.
  EXPECT_NE(error_of([&] {
              Updater(config(server.url("/latest.json")), "1.1.13").check();
            }).find("does not end in /updates/latest.json"),
            std::string::npos);

  // Without the test certificate the server's own is not trusted.
  auto c = config();
  c.trusted_pem.clear();
  EXPECT_NE(error_of([&] {
              Updater(c, "1.1.13").check();
            }).find("the update server could not be reached"),
            std::string::npos);
}

// Installs the same build once with each signature kind and checks the content, the permissions,
// the reported version and the folder.
TEST_F(UpdatePlugin, BothSignatureKindsInstall) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    // Puts the old build back for the second round; otherwise the new build left by the first
    // would satisfy the content check without an install.
    write_file(program, old_build);
    ::chmod(program.c_str(), 0755);
    // The prefixes checked below follow from base64: "Ed" is 0x45 0x64, whose first two groups of
    // six bits are 17 and 22, so "RW"; "ED" is 0x45 0x44, giving 17 and 20, so "RU".
    auto sig = signer.sign(new_build, legacy);
    // "Ed" (legacy) and "ED" (prehashed) open the signature line.
    EXPECT_NE(sig.find(legacy ? "\nRW" : "\nRU"), std::string::npos) << sig;
    server.put("/builds/new", new_build);
    Updater updater(config(), std::string(running));
    updater.download_and_install(offer(server.url("/builds/new"), sig));
    EXPECT_EQ(read_file(program), new_build);
    struct stat st {};
    ASSERT_EQ(::stat(program.c_str(), &st), 0);
    // The installed file has to be executable like the one it replaced, or the program could not
    // be started again.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(updater.installed(), "1.2.0");
    // A single entry means the download left no temporary file beside the program.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
  }
}

// Checks that keys and signatures parse alike from each accepted form, and that verify() accepts
// the exact payload only.
TEST_F(UpdatePlugin, KeyAndSignatureForms) {
  using shell::update::PublicKey;
  using shell::update::Signature;
  const auto file = signer.pubkey_file();
  // Drops the comment line, leaving the bare key line. With the base64 of the whole file, parsed
  // into k1, that makes three forms of one key.
  const auto line = file.substr(file.find('\n') + 1);
  const auto k1 = PublicKey::parse(signer.pubkey());
  for (const auto& form : {file, line}) {
    auto k = PublicKey::parse(form);
    EXPECT_EQ(k.id, k1.id);
    EXPECT_EQ(k.key, k1.key);
  }
  const std::string data = "the payload";
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const auto text = signer.sign(data, legacy, "release 1.2.0");
    // The signature is tried as the file's text and as the base64 an update carries.
    for (const auto& form : {text, base64(text)}) {
      auto sig = Signature::parse(form);
      EXPECT_EQ(sig.prehashed, !legacy);
      EXPECT_EQ(sig.trusted_comment, "release 1.2.0");
      EXPECT_NO_THROW(shell::update::verify(std::as_bytes(std::span(data)), sig, k1));
      // One added byte must be enough to make verify() throw, for both signature kinds.
      auto other = data + ".";
      EXPECT_THROW(shell::update::verify(std::as_bytes(std::span(other)), sig, k1), core::Error);
    }
  }
  // Two incomplete keys: a comment with no key line after it, and a key line cut to 20 characters.
  EXPECT_THROW(PublicKey::parse(base64("untrusted comment: only\n")), core::Error);
  EXPECT_THROW(PublicKey::parse(line.substr(0, 20)), core::Error);
}

// Each row breaks one thing about an otherwise valid update and expects its own error text, no
// installed version and an unchanged program folder.
TEST_F(UpdatePlugin, TamperedUpdatesAreRefusedAndTheProgramStaysAsItWas) {
  const auto good = signer.sign(new_build);
  auto flipped = new_build;
  // Index 5 is the "n" of "#!/bin/sh"; 0x6E becomes 0x6F, so the text reads "#!/bio/sh" at the
  // same length.
  flipped[5] ^= 0x01;
  server.put("/builds/new", new_build);
  server.put("/builds/flipped", flipped);

  // The key id sits in bytes 2..9 of the signature line.
  auto with_line = [&](std::string sig, int index,
                       const std::function<std::string(std::string)>& f) {
    // Splits the text into lines, applies f to the one at index, and joins them again with a
    // newline after each. The index must name an existing line.
    std::vector<std::string> ls;
    std::size_t start = 0;
    while (start < sig.size()) {
      auto nl = sig.find('\n', start);
      // For a last line without a newline nl is npos; npos - start is then a huge count, which
      // substr cuts to the end of the text.
      ls.push_back(sig.substr(start, nl - start));
      start = nl == std::string::npos ? sig.size() : nl + 1;
    }
    ls[index] = f(ls[index]);
    std::string out;
    for (auto& l : ls) out += l + "\n";
    return out;
  };
  // Index 4 holds the top six bits of byte 3, which lies inside the key id, so the algorithm bytes
  // 0 and 1 stay valid. Swapping between A and B guarantees a change whatever was there.
  auto other_id = with_line(good, 1, [](std::string l) {
    // Change the first character of the key id's base64 (characters 3..).
    l[4] = l[4] == 'A' ? 'B' : 'A';
    return l;
  });
  auto edited_comment = with_line(good, 2, [](std::string l) { return l + " (edited)"; });
  // A second folder is needed because each Signer uses the same file names, and would overwrite
  // the first key pair.
  TempDir other_keys;
  Signer other(other_keys.path());

  struct Case {
    std::string name;
    std::string url;
    std::string signature;  // file text; empty: none
    std::string error;
    // Marks a row that keeps the fixture's key. An empty string cannot serve for that, as it is
    // itself the case of no configured key.
    std::string pubkey = "(own)";
  };
  std::vector<Case> cases = {
      {"a flipped payload byte", server.url("/builds/flipped"), good,
       "the update's signature does not match the downloaded file"},
      {"a wrong key id", server.url("/builds/new"), other_id,
       "the update is signed by another key"},
      {"an edited trusted comment", server.url("/builds/new"), edited_comment,
       "the update signature's trusted comment does not verify"},
      {"a truncated signature", server.url("/builds/new"), good.substr(0, good.size() / 2),
       "invalid update signature"},
      {"a missing signature", server.url("/builds/new"), "",
       "invalid update signature: the update carries none"},
      {"a signature by another key", server.url("/builds/new"), other.sign(new_build),
       "the update is signed by another key"},
      {"an http URL", "http" + server.url("/builds/new").substr(5), good,
       "the update's download address is not https"},
      {"no key configured", server.url("/builds/new"), good,
       "invalid update key: none is configured", ""},
      {"an invalid key", server.url("/builds/new"), good, "invalid update key", "bm90IGEga2V5"},
      {"a download that fails", server.url("/builds/missing"), good,
       "the update download answered status 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config();
    if (c.pubkey != "(own)") cfg.pubkey = c.pubkey;
    Updater updater(cfg, std::string(running));
    auto u = offer(c.url, c.signature);
    if (c.signature.empty()) u.signature.clear();
    auto err = error_of([&] { updater.download_and_install(u); });
    // Compares a part of the message, as several rows give only the beginning of a longer text.
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
    EXPECT_FALSE(updater.installed());
    expect_untouched();
  }
  // A payload that fails its signature was downloaded but never replaced anything; refusals
  // that need no download asked for none.
  EXPECT_EQ(server.hits("/builds/flipped"), 1u);
}

// Two threads install the same update through one Updater; one download must serve both.
TEST_F(UpdatePlugin, OneInstallAtATimeAndTheSecondFindsItDone) {
  // The delay holds the first download open long enough for the second thread to call in while it
  // is running.
  server.put("/builds/new",
             http::testing::Script::reply(200, new_build).delayed(std::chrono::milliseconds(200)));
  Updater updater(config(), std::string(running));
  auto u = offer(server.url("/builds/new"), signer.sign(new_build));
  // Sized before the threads start, so each writes its own element and the vector never
  // reallocates; the joins come before the results are read.
  std::vector<std::string> errors(2);
  std::thread a([&] { errors[0] = error_of([&] { updater.download_and_install(u); }); });
  std::thread b([&] { errors[1] = error_of([&] { updater.download_and_install(u); }); });
  a.join();
  b.join();
  // The call that finds the work done must return normally, not report an error.
  EXPECT_EQ(errors[0], "(no error)");
  EXPECT_EQ(errors[1], "(no error)");
  EXPECT_EQ(server.hits("/builds/new"), 1u) << "the second install must find the work done";
  EXPECT_EQ(read_file(program), new_build);
}

}  // namespace
