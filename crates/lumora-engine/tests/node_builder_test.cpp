// The endpoint settings the node takes from the registry's relay list.
#include <gtest/gtest.h>

#include "node.hpp"
#include "testing.hpp"

namespace lumora::host {
namespace {

// Checks how endpoint_builder turns a relay list into endpoint options: an empty list gives the
// default relays with address lookup on, a filled list replaces the relays and turns the lookup
// off, and one bad entry fails the whole call. The tests read the builder's options without
// binding an endpoint, and compare relays by their text, in list order, through texts.
std::vector<std::string> texts(const std::vector<p2p::RelayUrl>& urls) {
  std::vector<std::string> out;
  for (const auto& u : urls) out.push_back(u.text);
  return out;
}

TEST(EndpointBuilder, PresetByRelayList) {
  auto none = endpoint_builder({});
  EXPECT_EQ(none.options().relays, p2p::default_relays()) << "no relay: the default preset";
  EXPECT_TRUE(none.options().address_lookup);

  auto listed =
      endpoint_builder({"https://relay.test", "https://relay.test", "https://b.test:8443"});
  EXPECT_FALSE(listed.options().address_lookup) << "listed relays: no address lookup";
  EXPECT_EQ(texts(listed.options().relays), texts({p2p::parse_relay_url("https://relay.test"),
                                                   p2p::parse_relay_url("https://b.test:8443")}))
      << "exactly the listed relays, a URL listed twice once";
}

TEST(EndpointBuilder, OneBadEntryFailsTheWholeList) {
  struct Case {
    const char* label;
    std::vector<std::string> relays;
    std::string prefix;
  };
  const Case cases[] = {
      {"no scheme after a good entry",
       {"https://ok.test", "relay.test"},
       "invalid relay URL: relay.test: "},
      {"another scheme first",
       {"ftp://relay.test", "https://ok.test"},
       "invalid relay URL: ftp://relay.test: "},
      {"an empty text", {""}, "invalid relay URL: : "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto chain = testing::error_chain([&] { endpoint_builder(c.relays); });
    EXPECT_EQ(chain.substr(0, c.prefix.size()), c.prefix) << chain;
    EXPECT_GT(chain.size(), c.prefix.size()) << "the parser's reason follows";
  }
}

}  // namespace
}  // namespace lumora::host
