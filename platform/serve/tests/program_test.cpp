// The flags of the server programs: addresses, numbers, PEM files and the common parser.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "core/error.hpp"
#include "failure.hpp"
#include "serve/program.hpp"

namespace lumora::serve {
namespace {

using testing::failure;

// The parsed address is printed back, so the brackets must be gone by then. Port 0 is accepted
// here, unlike a zero in number().
TEST(ListenAddress, ReadsHostAndPort) {
  struct Case {
    std::string text;
    std::string address;
    std::uint16_t port;
  } cases[] = {
      {"127.0.0.1:8443", "127.0.0.1", 8443},
      {"0.0.0.0:0", "0.0.0.0", 0},
      {"[::1]:443", "::1", 443},
      {"::1:65535", "::1", 65535},  // the last colon ends the host
  };
  for (const auto& c : cases) {
    auto at = listen_address(c.text);
    EXPECT_EQ(at.address().to_string(), c.address) << c.text;
    EXPECT_EQ(at.port(), c.port) << c.text;
  }
}

// The port is checked before the address. "[::1:80" splits at its last colon into "[::1" and 80;
// with no closing bracket the host is left as it is and make_address refuses it. "localhost" fails
// because names are not resolved.
TEST(ListenAddress, RefusesWhatIsNoAddressAndPort) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"127.0.0.1", "--listen needs HOST:PORT"},
      {"127.0.0.1:65536", "invalid port in --listen: \"65536\""},
      {"127.0.0.1:", "invalid port in --listen: \"\""},
      {"127.0.0.1:80x", "invalid port in --listen: \"80x\""},
      {"localhost:80", "invalid address in --listen: \"localhost\""},
      {"[::1:80", "invalid address in --listen: \"[::1\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure([&] { listen_address(c.text); }), c.error) << c.text;
  }
}

TEST(Number, TakesPositiveNumbersOnly) {
  EXPECT_EQ(number("--rate", "1"), 1u);
  // The largest 64-bit value still fits; one more, at the end of the list below, overflows.
  EXPECT_EQ(number("--rate", "18446744073709551615"), 18446744073709551615u);
  // "0" falls to the check for zero, "" and "-1" have no digit to start with, "1.5" and "12a"
  // leave text over, and the last overflows.
  for (std::string bad : {"0", "", "-1", "1.5", "12a", "18446744073709551616"}) {
    EXPECT_EQ(failure([&] { number("--rate", bad); }),
              "--rate needs a positive number, got \"" + bad + "\"")
        << bad;
  }
}

class PemFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so it needs a writable string, and `dir` is set
    // only once the folder exists.
    std::string tmpl = (std::filesystem::temp_directory_path() / "lumora-serve-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

TEST_F(PemFile, IsReadWhole) {
  auto path = (dir / "cert.pem").string();
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // read_pem opens it.
  std::ofstream(path) << "-----BEGIN CERTIFICATE-----\nabc\n";
  // read_pem does not look at the contents: a text without an END line comes back unchanged, and
  // parsing is left to tls_context.
  EXPECT_EQ(read_pem("--cert", path), "-----BEGIN CERTIFICATE-----\nabc\n");
}

TEST_F(PemFile, MissingOrUnreadableIsNamed) {
  auto missing = (dir / "missing.pem").string();
  // An empty path is what Flags holds when the flag was not given, so the message names the flag
  // and not a path.
  EXPECT_EQ(failure([&] { read_pem("--key", ""); }), "--key is required");
  EXPECT_EQ(failure([&] { read_pem("--key", missing); }),
            "cannot read " + missing + ": no such file");
  // A folder where the file should be: the reason comes with the path.
  auto chain = failure([&] { read_pem("--key", dir.string()); });
  // Only the start is compared, since the reason after it comes from the failed read.
  EXPECT_EQ(chain.rfind("cannot read " + dir.string() + ": ", 0), 0u) << chain;
}

// Runs the parser on `args` (the program's name first is added), keeping what `other`
// was handed; the error chain, or "no error".
struct Parsed {
  std::string error = "no error";
  // Keeps its defaults when parse_flags throws, as the assignment is then not reached.
  Flags flags;
  std::map<std::string, std::string> others;
};

Parsed parse(std::vector<std::string> args) {
  // parse_flags begins at argv[1], so without a name in front the first argument would be skipped.
  args.insert(args.begin(), "lumora-test");
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, so they are taken after the insert, which may
  // move those strings, and `args` is left unchanged until the call is over.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Parsed p;
  try {
    // argc is taken from `args`, so it does not count the closing null pointer in `argv`.
    p.flags = parse_flags(static_cast<int>(args.size()), argv.data(), "usage\n",
                          [&](std::string_view flag, std::string_view value) {
                            if (flag != "--db" && flag != "--rate") return false;
                            // Copied into strings, because the views point into `args`, which is
                            // gone once the result is returned.
                            p.others[std::string(flag)] = std::string(value);
                            return true;
                          });
  } catch (const std::exception& e) {
    p.error = core::chain(e);
  }
  return p;
}

// Common and other flags are mixed on purpose. --verbose comes first and takes no value; if it
// took one, it would swallow "--cert" and shift the pairs after it.
TEST(ParseFlags, TakesTheCommonFlagsAndHandsOnTheOthers) {
  auto p = parse({"--verbose", "--cert", "c.pem", "--listen", "[::1]:0", "--db", "d.sqlite",
                  "--key", "k.pem", "--threads", "3", "--rate", "5"});
  ASSERT_EQ(p.error, "no error");
  EXPECT_TRUE(p.flags.verbose);
  EXPECT_EQ(p.flags.listen.address().to_string(), "::1");
  EXPECT_EQ(p.flags.cert, "c.pem");
  EXPECT_EQ(p.flags.key, "k.pem");
  EXPECT_EQ(p.flags.threads, 3u);
  EXPECT_EQ(p.others, (std::map<std::string, std::string>{{"--db", "d.sqlite"}, {"--rate", "5"}}));

  // --listen alone is enough for the parser. A missing --cert or --key leaves an empty path, which
  // read_pem refuses later.
  auto bare = parse({"--listen", "127.0.0.1:1"});
  ASSERT_EQ(bare.error, "no error");
  EXPECT_FALSE(bare.flags.verbose);
  EXPECT_EQ(bare.flags.threads, 0u);
  EXPECT_TRUE(bare.flags.cert.empty());
}

// A missing --listen is found only after the arguments are read, so --cert with its value gets
// that far, while a bad value stops the parse at once. A trailing --db fails for want of a value
// before `other` is asked about it.
TEST(ParseFlags, RefusesWhatItCannotUse) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{}, "--listen is required"},
      {{"--cert", "c.pem"}, "--listen is required"},
      {{"--listen"}, "--listen needs a value"},
      {{"--listen", "127.0.0.1:1", "--db"}, "--db needs a value"},
      {{"--listen", "127.0.0.1:1", "--bogus", "1"}, "unknown option --bogus"},
      {{"--listen", "127.0.0.1:1", "--threads", "0"},
       "--threads needs a positive number, got \"0\""},
      {{"--listen", "nowhere"}, "--listen needs HOST:PORT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.args).error, c.error) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace lumora::serve
