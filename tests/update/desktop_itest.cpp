// The program's update command and check reach the update plug-in through the window shell,
// against the HTTPS update server on 127.0.0.1.
#include <gtest/gtest.h>

#include "app.hpp"
#include "core/runtime.hpp"
#include "update.hpp"
#include "update_testing.hpp"

namespace lumora::desktop {
namespace {

using update_testing::TempDir;
using update_testing::UpdateServer;

// update_now with nothing on offer, then a check that the server refuses; then quits.
core::Task<void> ask(shell::App a, shell::Json* answer, std::string* failure,
                     UpdateServer* server) {
  try {
    auto no_args = shell::Json::object();
    *answer = co_await update_now(a, no_args);
    server->put("/updates/latest.json", http::testing::Script::reply(500, "maintenance"));
    co_await check_update(a);
  } catch (const std::exception& e) {
    *failure = e.what();
  }
  a.exit(0);
}

TEST(UpdateThroughTheShell, UpdateNowAndCheck) {
  UpdateServer server;
  server.put("/updates/latest.json", http::testing::Script::reply(204));
  core::Runtime runtime(2);
  TempDir dir;
  auto app =
      std::make_shared<App>(dir.path(), activity::Activity::create(0, 0), runtime.executor());
  {
    std::lock_guard lock(app->update_mu);
    app->update = "1.2.0";
  }
  shell::update::Config c;
  c.endpoint = server.url("/updates/latest.json");
  c.trusted_pem = {server.cert_pem()};
  c.program = dir.path() / "program";

  shell::Json answer = "unset";
  std::string failure;
  shell::Builder b;
  b.manage(std::make_shared<shell::update::Updater>(c, std::string(version)));
  b.manage(app).runtime(runtime.executor());
  b.setup([&](shell::App& a) {
    core::spawn(a.executor(), ask(a, &answer, &failure, &server), "update_test", "update_now");
  });
  shell::Config config;
  config.product = "update test";
  config.identifier = "update-test";
  auto shell_app = b.build(config);
  EXPECT_EQ(shell_app.run(), 0);
  // The task's last hold on the shell ends on a runtime thread before the shell goes away
  // here, on the main thread.
  runtime.stop();

  EXPECT_TRUE(answer.is_null()) << answer.dump();
  {
    std::lock_guard lock(app->update_mu);
    EXPECT_FALSE(app->update) << "no update on offer empties the field";
  }
  EXPECT_EQ(failure, "the update server answered status 500: maintenance");
  auto got = server.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].target, "/updates/latest.json");
}

TEST(UpdateThroughTheShell, CompiledInEndpoint) {
  auto c = update_config();
  EXPECT_TRUE(c.endpoint.starts_with("https://")) << c.endpoint;
  EXPECT_TRUE(c.endpoint.ends_with("/updates/latest.json")) << c.endpoint;
  EXPECT_EQ(c.endpoint.find("{{"), std::string::npos);
  EXPECT_TRUE(c.trusted_pem.empty()) << "no extra trust in the shipped program";
  EXPECT_TRUE(c.program.empty()) << "the program replaces itself";
}

}  // namespace
}  // namespace lumora::desktop
