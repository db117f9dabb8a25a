// What reaches the directory service from anyone: a method, a path, a signature header and
// a body. The checks before the database must refuse anything malformed with a refusal of
// the service's own form and never crash, and a signature header is read in one form only:
// what is accepted writes back to the very same text.
#include <sodium.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.hpp"
#include "core/text.hpp"
#include "service.hpp"

namespace directory = lumora::directory;
namespace json = lumora::core::json;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

directory::Service& service() {
  static auto* svc = [] {
    auto dir = std::filesystem::temp_directory_path() /
               fmt::format("lumora-fuzz-directory-{}", ::getpid());
    std::filesystem::create_directories(dir);
    return new directory::Service(dir / "directory.db");
  }();
  return *svc;
}

// The input's first three lines are the method, the path and the signature header; the
// rest is the body.
std::string_view take_line(std::string_view& in) {
  auto nl = in.find('\n');
  auto line = in.substr(0, nl);
  in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto method = take_line(in);
  const auto target = take_line(in);
  const auto signature = take_line(in);

  if (auto sig = directory::parse_signature(signature)) {
    check(fmt::format("{}.{}.{}", sig->time, sig->nonce, lumora::core::hex(sig->bytes)) ==
          signature);
  }

  auto out = service().check(
      {method, target, "fuzz.directory", signature, in, std::uint64_t{1'800'000'000}});
  if (auto* reply = std::get_if<directory::Reply>(&out)) {
    check(reply->status >= 400 && reply->status < 600);
    auto v = json::parse(reply->body);
    check(v.is_object() && v.size() == 2 && v.at("refusal").is_string() &&
          v.at("text").is_string());
  } else {
    // Only a request signed by its machine's key gets this far.
    check(std::get<directory::Checked>(out).body.is_object());
  }
  return 0;
}
