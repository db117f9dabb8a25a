/*
 * Turns failures of different origin into one Error, which carries a list of messages, outermost
 * first, and a kind. The from_* functions sort an errno value or an error code into a kind and
 * take the system's or library's own text as the innermost message. The context functions put a
 * message in front without changing the cause, and chain flattens the list for display.
 */
#include "core/error.hpp"

#include <boost/asio/error.hpp>

#include <cerrno>
#include <cstring>

namespace lumora::core {

Error::Error(std::string message, ErrorKind kind) : messages_{std::move(message)}, kind_(kind) {}

// The list must not be empty, because what() reads its front element.
Error::Error(std::vector<std::string> messages, ErrorKind kind)
    : messages_(std::move(messages)), kind_(kind) {}

Error Error::context(std::string message) const {
  std::vector<std::string> m;
  m.reserve(messages_.size() + 1);
  m.push_back(std::move(message));
  m.insert(m.end(), messages_.begin(), messages_.end());
  return Error(std::move(m), kind_);
}

std::string Error::chain() const {
  std::string out;
  for (const auto& m : messages_) {
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

std::string chain(const std::exception& e) {
  // The cast finds an Error behind a base reference, where what() alone would give just the
  // outermost message.
  if (const auto* err = dynamic_cast<const Error*>(&e)) return err->chain();
  return e.what();
}

std::string chain(const std::exception_ptr& e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return chain(ex);
  } catch (...) {
    return "unknown error";
  }
}

Error context(std::string message, const std::exception& cause) {
  if (const auto* err = dynamic_cast<const Error*>(&cause)) return err->context(std::move(message));
  // A foreign exception first becomes an Error of kind other, so the result holds two messages.
  return Error(cause.what()).context(std::move(message));
}

// Rethrowing is how the object behind the pointer is reached, so `cause` must hold an exception.
Error context(std::string message, const std::exception_ptr& cause) {
  try {
    std::rethrow_exception(cause);
  } catch (const std::exception& e) {
    return context(std::move(message), e);
  } catch (...) {
    return Error("unknown error").context(std::move(message));
  }
}

ErrorKind kind_of_errno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::not_found;
    case EACCES:
    case EPERM:
      return ErrorKind::permission_denied;
    case ETIMEDOUT:
      return ErrorKind::timed_out;
    default:
      return ErrorKind::other;
  }
}

Error from_errno(int err) {
  return Error(std::strerror(err), kind_of_errno(err));
}

Error from_errno(int err, std::string message) {
  return from_errno(err).context(std::move(message));
}

namespace {
// An empty context adds nothing, so the chain gets no blank leading message.
Error with(Error e, std::string context) {
  return context.empty() ? e : e.context(std::move(context));
}
}  // namespace

Error from_error_code(const boost::system::error_code& ec, std::string context) {
  ErrorKind kind = ErrorKind::other;
  const auto& cat = ec.category();
  // On Linux the values in these two categories are errno numbers and map directly; in another
  // category the same number can mean something else.
  if (cat == boost::system::system_category() || cat == boost::system::generic_category()) {
    kind = kind_of_errno(ec.value());
  } else if (ec == boost::asio::error::host_not_found ||
             ec == boost::asio::error::host_not_found_try_again) {
    kind = ErrorKind::not_found;
  } else if (ec.default_error_condition().category() == boost::system::generic_category()) {
    // A code from another category counts through its portable equivalent, if it has one;
    // otherwise the kind stays other.
    kind = kind_of_errno(ec.default_error_condition().value());
  }
  return with(Error(ec.message(), kind), std::move(context));
}

Error from_error_code(const std::error_code& ec, std::string context) {
  ErrorKind kind = ErrorKind::other;
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    kind = kind_of_errno(ec.value());
  } else if (ec.default_error_condition().category() == std::generic_category()) {
    kind = kind_of_errno(ec.default_error_condition().value());
  }
  return with(Error(ec.message(), kind), std::move(context));
}

}  // namespace lumora::core
