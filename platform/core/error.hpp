// The one exception type of the program: a chain of messages, outermost first, and a kind.
#pragma once

#include <fmt/format.h>
#include <boost/system/error_code.hpp>

#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace lumora::core {

enum class ErrorKind { not_found, permission_denied, timed_out, invalid_data, other };

class Error : public std::exception {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::other);

  // The outermost message.
  const char* what() const noexcept override { return messages_.front().c_str(); }
  ErrorKind kind() const noexcept { return kind_; }
  const std::vector<std::string>& messages() const noexcept { return messages_; }

  // A new error that says `message` about this one; the kind is kept.
  Error context(std::string message) const;
  // Every message joined by ": ", the outermost first.
  std::string chain() const;

 private:
  Error(std::vector<std::string> messages, ErrorKind kind);
  std::vector<std::string> messages_;
  ErrorKind kind_;
};

// The whole chain of any exception: a core::Error's messages, else what().
std::string chain(const std::exception& e);
std::string chain(const std::exception_ptr& e);

// Wraps `cause` in `message`; an Error cause keeps its chain and kind.
Error context(std::string message, const std::exception& cause);
Error context(std::string message, const std::exception_ptr& cause);

// An error for a failed system call: the strerror text, kind from errno (ENOENT is
// not_found, EACCES and EPERM permission_denied, ETIMEDOUT timed_out).
Error from_errno(int err);
// The same with `message` outside the reason.
Error from_errno(int err, std::string message);
ErrorKind kind_of_errno(int err);

// An error for a failed library or Asio operation: the code's own message, with `context`
// outside it when given. System codes take their kind from the errno value; Asio's
// resolver "host not found" is not_found.
Error from_error_code(const boost::system::error_code& ec, std::string context = {});
Error from_error_code(const std::error_code& ec, std::string context = {});

// Runs `fn`; whatever it throws comes out wrapped in `message`.
template <class F>
auto with_context(std::string message, F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    throw context(std::move(message), e);
  }
}

}  // namespace lumora::core

// "{}" prints the outer message, "{:#}" the whole chain.
template <>
struct fmt::formatter<lumora::core::Error> {
  bool alternate = false;
  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    return it;
  }
  template <class Ctx>
  auto format(const lumora::core::Error& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", alternate ? e.chain() : std::string(e.what()));
  }
};
