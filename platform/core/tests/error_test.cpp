#include "core/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>

using lumora::core::Error;
using lumora::core::ErrorKind;

TEST(Error, ChainListsOutermostFirstAndKeepsKind) {
  Error inner("expected ',' at line 3", ErrorKind::invalid_data);
  auto outer = inner.context("invalid registry.json");
  EXPECT_STREQ(outer.what(), "invalid registry.json");
  EXPECT_EQ(outer.chain(), "invalid registry.json: expected ',' at line 3");
  EXPECT_EQ(outer.kind(), ErrorKind::invalid_data);
  EXPECT_EQ(fmt::format("{}", outer), "invalid registry.json");
  EXPECT_EQ(fmt::format("{:#}", outer), "invalid registry.json: expected ',' at line 3");
}

TEST(Error, ContextWrapsForeignExceptions) {
  std::runtime_error cause("disk on fire");
  auto e = lumora::core::context("save failed", cause);
  EXPECT_EQ(e.chain(), "save failed: disk on fire");
  EXPECT_EQ(e.kind(), ErrorKind::other);
  EXPECT_EQ(lumora::core::chain(std::make_exception_ptr(e)), "save failed: disk on fire");
}

TEST(Error, WithContextRethrowsWrapped) {
  try {
    lumora::core::with_context("loading",
                               [] { throw Error("no such file", ErrorKind::not_found); });
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), "loading: no such file");
    EXPECT_EQ(e.kind(), ErrorKind::not_found);
  }
}

TEST(Error, ErrnoKinds) {
  struct Case {
    int err;
    ErrorKind kind;
  } cases[] = {{ENOENT, ErrorKind::not_found},
               {EACCES, ErrorKind::permission_denied},
               {EPERM, ErrorKind::permission_denied},
               {ETIMEDOUT, ErrorKind::timed_out},
               {EIO, ErrorKind::other}};
  for (auto c : cases) {
    SCOPED_TRACE(c.err);
    auto e = lumora::core::from_errno(c.err, "open");
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.messages().size(), 2u);
    EXPECT_STREQ(e.what(), "open");
  }
}
