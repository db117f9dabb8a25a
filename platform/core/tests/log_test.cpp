/*
 * Checks that log::Capture records only events logged while it exists, with target, level and
 * formatted text, and that one target has one logger however it is reached.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>

using namespace lumora::core;

TEST(Log, CaptureSeesEventsByTargetOnlyWhileAttached) {
  log::get("lumora_engine::host")->info("avant");
  {
    log::Capture cap;
    log::get("lumora_engine::host")->warn("liste « {} »", "photos");
    auto recs = cap.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].target, "lumora_engine::host");
    EXPECT_EQ(recs[0].level, spdlog::level::warn);
    EXPECT_EQ(recs[0].text, "liste « photos »");
    EXPECT_FALSE(cap.contains("avant"));
    EXPECT_EQ(log::get("lumora_engine::host").get(), log::get("lumora_engine::host").get());
  }
  log::Capture later;
  log::get("x")->info("after");
  EXPECT_TRUE(later.contains("after"));
}

namespace {
// constinit forces constant initialisation, so the object itself is ready before any dynamic
// initialisation of other globals runs.
constinit log::Logger file_logger{"lumora_core::test"};
}  // namespace

TEST(Log, NamespaceScopeLoggerIsTheTargetsLogger) {
  log::Capture cap;
  file_logger->info("bonjour {}", 1);
  // Compares addresses, so an equal copy would not pass.
  EXPECT_EQ(&*file_logger, log::get("lumora_core::test").get()) << "one logger per target";
  auto recs = cap.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].target, "lumora_core::test");
  EXPECT_EQ(recs[0].text, "bonjour 1");
  EXPECT_EQ(file_logger.target(), "lumora_core::test");
}
