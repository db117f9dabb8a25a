// Key updates on open connections: whichever side starts one, both follow it and the
// streams go on.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "p2p/conn.hpp"
#include "quic_support.hpp"

namespace lumora::p2p {
namespace {

using namespace testing;

int start_key_update(const std::shared_ptr<Connection>& conn) {
  auto core = detail::core_of(*conn);
  std::promise<int> result;
  asio::post(core->strand, [&] { result.set_value(core->initiate_key_update()); });
  return result.get_future().get();
}

class KeyUpdate : public EndpointsTest {};

TEST_F(KeyUpdate, BothSidesFollowUpdatesWhicheverSideStartsThem) {
  auto server = endpoints.bind(loopback_builder());
  auto client = endpoints.bind(loopback_builder());
  std::shared_ptr<Connection> out, in;
  run(ex, [&]() -> core::Task<void> {
    out = co_await client->connect(direct_addr(*server), test_alpn);
    in = co_await server->accept();
  }());
  core::spawn(ex, answer_all(in), "p2p_key_update_itest", "answer_all");
  core::spawn(ex, answer_all(out), "p2p_key_update_itest", "answer_all");
  EXPECT_EQ(run(ex, ask(out, "before")), "re:before");

  // Three updates from each side in turn: each needs the one before confirmed by the peer
  // (it answered with the new keys) and its old keys dropped, which takes a few PTOs of
  // traffic.
  for (int update = 0; update < 6; ++update) {
    SCOPED_TRACE(update);
    const auto& starter = update % 2 == 0 ? out : in;
    int rv = start_key_update(starter);
    for (int tries = 0; rv == NGTCP2_ERR_INVALID_STATE && tries < 100000; ++tries) {
      ASSERT_EQ(run(ex, ask(out, "meanwhile")), "re:meanwhile");
      rv = start_key_update(starter);
    }
    ASSERT_EQ(rv, 0);
    const std::string n = std::to_string(update);
    EXPECT_EQ(run(ex, ask(out, "from the dialler " + n)), "re:from the dialler " + n);
    EXPECT_EQ(run(ex, ask(in, "from the listener " + n)), "re:from the listener " + n);
    const std::string big(1 << 20, static_cast<char>('a' + update));
    EXPECT_EQ(run(ex, ask(in, big)), "re:" + big);
  }
  EXPECT_FALSE(out->close_reason());
  EXPECT_FALSE(in->close_reason());
}

}  // namespace
}  // namespace lumora::p2p
