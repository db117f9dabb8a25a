// A small W3C WebDriver client over plain HTTP on loopback: enough to drive one window of
// the program through WebKitWebDriver as a person would (find, click, type, read, look).
#pragma once

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace lumora::e2e {

using Json = nlohmann::json;

class WebDriver {
 public:
  // The driver listening on 127.0.0.1:`port`.
  explicit WebDriver(int port) : base_("http://127.0.0.1:" + std::to_string(port)) {}

  bool ready();
  // Opens a session on the browser the driver was told to reach; throws with the driver's
  // answer when it cannot.
  void open(std::chrono::seconds limit = std::chrono::seconds(60));
  void close();
  bool has_session() const { return !session_.empty(); }
  // Forgets the session without asking the driver (its browser is gone).
  void drop() { session_.clear(); }

  // Runs `body` as the body of an async function in the page and returns what it resolves
  // to; a rejection or a thrown error becomes an exception carrying its message.
  Json run(const std::string& body, const Json& args = Json::array());
  // The first element matching the CSS selector, or an empty string.
  std::string find(const std::string& css);
  void click(const std::string& element);
  void type(const std::string& element, const std::string& text);
  void clear(const std::string& element);
  // The window as a PNG file.
  void screenshot(const std::filesystem::path& file);

 private:
  Json call(const std::string& method, const std::string& path, const Json& body = nullptr,
            std::chrono::seconds limit = std::chrono::seconds(60));
  std::string base_;
  std::string session_;
};

}  // namespace lumora::e2e
