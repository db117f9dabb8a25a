// A small HTTPS client on libcurl: one request, one answer, a time-out for the whole
// exchange, and TLS that always verifies (the system's roots plus certificates given here).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace lumora::http {

struct Request {
  std::string method = "POST";
  std::string url;  // https only
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // From the start of connecting to the last byte of the answer.
  std::chrono::milliseconds timeout{15'000};
  // PEM certificates trusted besides the system's store (a private service, a test's
  // self-signed certificate). Verification of the peer and its host name is always on.
  std::vector<std::string> extra_pem;
  // An answer body longer than this fails the body read.
  std::size_t max_body = std::size_t{8} << 20;

  Request& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  // Sets the body to `v` written compactly, with the JSON content type.
  Request& json(const core::json::Value& v);
  Request& json(const core::json::Ordered& v);
};

struct Response {
  std::uint16_t status = 0;
  std::string body;
  // Set when the status arrived but the body did not come whole (connection cut, time-out,
  // too long); `body` then holds what did arrive.
  std::optional<std::string> body_error;
};

// Sends `request` and waits for the answer (a blocking call: tasks run it on the blocking
// pool). Any status is an answer; only a failure to obtain one (bad URL, unreachable,
// TLS refused, time-out before the status) throws core::Error, with curl's reason.
Response send(const Request& request);

}  // namespace lumora::http
