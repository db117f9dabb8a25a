/*
 * Checks how errors gather context and how system codes become an ErrorKind. An Error carries a
 * list of messages, outermost first, and one kind; what() gives the first message and chain()
 * joins them all with colons. Wrapping adds a message in front and keeps the kind, while errno
 * values and error codes get theirs from a mapping tested here by tables.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <cerrno>
#include <cstring>
#include <future>
#include <stdexcept>

using lumora::core::Error;
using lumora::core::ErrorKind;
using lumora::core::from_error_code;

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
  // A standard exception has no kind to inherit, so the wrapper falls back to other.
  auto e = lumora::core::context("save failed", cause);
  EXPECT_EQ(e.chain(), "save failed: disk on fire");
  EXPECT_EQ(e.kind(), ErrorKind::other);
  EXPECT_EQ(lumora::core::chain(std::make_exception_ptr(e)), "save failed: disk on fire");
}

TEST(Error, WithContextRethrowsWrapped) {
  try {
    // The error thrown inside has to come out as an Error with the new message in front; falling
    // through to FAIL would mean it was swallowed.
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
    // One message is the caller's context, the other the text for the errno value.
    EXPECT_EQ(e.messages().size(), 2u);
    EXPECT_STREQ(e.what(), "open");
  }
}

TEST(FromErrorCode, MessageContextAndKind) {
  struct Case {
    const char* label;
    Error got;
    std::string chain;
    ErrorKind kind;
  };
  namespace ae = boost::asio::error;
  // Expected texts are built from strerror and message() at run time, since their wording depends
  // on the platform. Without a context the chain is the system text alone. The future_errc code
  // belongs to a category with its own numbering, so it must end as other.
  const std::vector<Case> cases = {
      {"asio time-out with context", from_error_code(ae::timed_out, "cannot reach the relay"),
       "cannot reach the relay: " + std::string(std::strerror(ETIMEDOUT)), ErrorKind::timed_out},
      {"refused without context", from_error_code(ae::connection_refused),
       std::strerror(ECONNREFUSED), ErrorKind::other},
      {"denied", from_error_code(ae::access_denied, "bind"),
       "bind: " + std::string(std::strerror(EACCES)), ErrorKind::permission_denied},
      {"resolver", from_error_code(ae::host_not_found, "lookup"),
       "lookup: " + boost::system::error_code(ae::host_not_found).message(), ErrorKind::not_found},
      {"std filesystem code",
       from_error_code(std::make_error_code(std::errc::no_such_file_or_directory), "open"),
       "open: " + std::string(std::strerror(ENOENT)), ErrorKind::not_found},
      {"std code of another category",
       from_error_code(std::make_error_code(std::future_errc::no_state)),
       std::make_error_code(std::future_errc::no_state).message(), ErrorKind::other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.got.chain(), c.chain);
    EXPECT_EQ(c.got.kind(), c.kind);
  }
}
