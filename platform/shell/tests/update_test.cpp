// Version order and the manifest address, without a server.
#include "shell/update.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/error.hpp"

namespace lumora::shell::update {
namespace {

// Pins down how updates are judged without any network access. Versions are parsed and compared in
// pairs, malformed ones must fail with an exact message, and endpoint templates and manifests are
// given as literal text. The running version is passed in as an argument, so the results do not
// depend on the build.
TEST(UpdateVersion, PrecedenceOrder) {
  // Each is lower than the next.
  const std::vector<std::string> ordered = {
      "0.9.99",         "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta",     "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
      "1.0.0",          "1.0.1",        "1.1.13-rc.1",   "1.1.13",
      "1.1.14",         "1.2.0",        "1.10.0",        "2.0.0-0.3.7",
      "2.0.0-x.7.z.92", "2.0.0",        "10.0.0",
  };
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    // Compares each pair in both directions and each version with itself, so a comparison that is
    // not symmetric or not transitive shows up too.
    for (std::size_t j = 0; j < ordered.size(); ++j) {
      auto c = compare(Version::parse(ordered[i]), Version::parse(ordered[j]));
      EXPECT_EQ(c, i < j ? -1 : (i > j ? 1 : 0)) << ordered[i] << " vs " << ordered[j];
    }
  }
  EXPECT_EQ(compare(Version::parse("1.1.13+build.5"), Version::parse("1.1.13")), 0)
      << "build metadata does not count";
  EXPECT_EQ(compare(Version::parse("1.0.0-rc.1+a"), Version::parse("1.0.0-rc.1+b")), 0);
}

TEST(UpdateVersion, RefusesWhatIsNotASemanticVersion) {
  // The last entry is well formed, but its patch number does not fit in 64 bits, so it must be
  // refused and not wrapped.
  for (const char* bad :
       {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b",
        "1.2.3+", "1.2.3+a+b", "1.2.3-é", " 1.2.3", "1.2.-3", "1.2.99999999999999999999"}) {
    SCOPED_TRACE(bad);
    try {
      Version::parse(bad);
      // Reached only when parse returns, which means that the bad text was accepted.
      ADD_FAILURE() << "accepted";
    } catch (const core::Error& e) {
      // The message must quote the input unchanged, even when it is empty or not ASCII.
      EXPECT_EQ(std::string(e.what()), fmt::format("invalid version \"{}\"", bad));
    }
  }
}

TEST(UpdateEndpoint, PlaceholdersInBothForms) {
  // The architecture depends on the machine running the test, so the expected addresses are built
  // from it.
  const auto a = std::string(arch());
  struct Case {
    std::string in, out;
  };
  // Braces may be plain or percent-encoded, in either hex case, and mixed within one placeholder.
  // Unknown names and placeholders that are not fully closed stay as they are.
  const Case cases[] = {
      {"https://u.example/updates/latest.json", "https://u.example/updates/latest.json"},
      {"https://u.example/{{target}}/{{arch}}/{{current_version}}/{{bundle_type}}",
       "https://u.example/linux/" + a + "/1.1.13/program"},
      {"https://u.example/%7B%7Btarget%7D%7D/%7b%7barch%7d%7d", "https://u.example/linux/" + a},
      {"https://u.example/{{unknown}}/{{target}", "https://u.example/{{unknown}}/{{target}"},
      {"https://u.example/%7B%7Btarget}}", "https://u.example/linux"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expand_endpoint(c.in, "1.1.13", Package::program), c.out) << c.in;
  }
}

TEST(UpdateManifest, ReadsWithoutTheNetwork) {
  // Version 1.2.0 is above the running 1.1.13, so an update must come back with its fields
  // unchanged; the signature is still in its base64 form.
  auto u = read_manifest(
      R"({"version":"1.2.0","notes":"n","pub_date":"2026-12-01T10:00:00Z","url":"https://x/y","signature":"c2ln"})",
      "1.1.13", Package::program);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->notes, "n");
  EXPECT_EQ(u->pub_date, "2026-12-01T10:00:00Z");
  EXPECT_EQ(u->signature, "c2ln");
  // Refused before any comparison: a manifest that is not an object, a version not a text.
  EXPECT_THROW(read_manifest("[]", "1.1.13", Package::program), core::Error);
  EXPECT_THROW(read_manifest(R"({"version":12})", "1.1.13", Package::program), core::Error);
  // The notes are a number here, so a field of the wrong type is refused even when the version and
  // address are good.
  EXPECT_THROW(read_manifest(R"({"version":"1.2.0","notes":1,"url":"https://x"})", "1.1.13",
                             Package::program),
               core::Error);
}

}  // namespace
}  // namespace lumora::shell::update
