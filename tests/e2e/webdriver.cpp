/*
 * Drives a page through the WebDriver protocol, sending each command as an HTTP request with
 * libcurl. Every request goes through call, which returns the "value" member of the JSON answer or
 * throws. open has to come first, because it stores the session id that the page and element
 * methods put in their paths; close empties it again. find gives the element reference that click,
 * type and clear expect, while run carries a script's result or its error back through the same
 * route.
 */
#include "webdriver.hpp"

#include <curl/curl.h>

#include <fstream>
#include <stdexcept>

namespace lumora::e2e {

namespace {

// The key W3C gives a web element's reference in every answer.
constexpr const char* element_key = "element-6066-11e4-a52e-4f735466cecf";

// libcurl may deliver one answer in several pieces, so each is appended. Returning a count other
// than the one received would make it abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Collects six bits per character and emits a byte once eight are there. "TWE=" gives "Ma": 12
// bits yield M and leave 4, the next 6 yield a, and the last 2 are dropped. Characters outside the
// alphabet, such as padding and line breaks, are skipped.
std::string decode_base64(const std::string& in) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (char c : in) {
    auto at = alphabet.find(c);
    if (at == std::string::npos) continue;
    value = (value << 6) | static_cast<unsigned>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((value >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace

Json WebDriver::call(const std::string& method, const std::string& path, const Json& body,
                     std::chrono::seconds limit) {
  CURL* curl = curl_easy_init();
  if (!curl) throw std::runtime_error("curl_easy_init failed");
  std::string url = base_ + path;
  std::string answer;
  std::string sent = body.is_null() ? std::string() : body.dump();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // Bypasses proxies set in the environment, which could otherwise catch requests meant for the
  // local driver.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(limit.count()));
  if (method == "POST") {
    // libcurl does not copy this buffer, so sent must stay unchanged until the transfer is over.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, sent.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(sent.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  auto rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The list and the handle are released before the first throw below, so a failed request does
  // not leak them.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    throw std::runtime_error("webdriver " + method + " " + path + ": " + curl_easy_strerror(rc));
  }
  auto json = Json::parse(answer, nullptr, false);
  if (json.is_discarded()) throw std::runtime_error("webdriver answered no JSON: " + answer);
  if (status != 200) {
    auto value = json.value("value", Json::object());
    throw std::runtime_error("webdriver " + method + " " + path + ": " +
                             value.value("error", std::string("?")) + ": " +
                             value.value("message", std::string()));
  }
  return json.value("value", Json());
}

// Failures count as not ready, which lets callers poll while the driver is still starting.
bool WebDriver::ready() {
  try {
    return call("GET", "/status", nullptr, std::chrono::seconds(5)).value("ready", false);
  } catch (const std::exception&) {
    return false;
  }
}

void WebDriver::open(std::chrono::seconds limit) {
  Json caps = {{"capabilities", {{"alwaysMatch", Json::object()}}}};
  auto value = call("POST", "/session", caps, limit);
  session_ = value.at("sessionId").get<std::string>();
  // The page's own waits run inside one script; a slow machine needs minutes, not 30 s.
  call("POST", "/session/" + session_ + "/timeouts", {{"script", 240000}});
}

void WebDriver::close() {
  if (session_.empty()) return;
  // The id is cleared before the request, so a second close does nothing even if this one fails.
  auto id = std::exchange(session_, std::string());
  try {
    call("DELETE", "/session/" + id, nullptr, std::chrono::seconds(20));
  } catch (const std::exception&) {
    // The browser may already be gone; the session goes with it.
  }
}

// The body runs in an arrow function, which has no arguments of its own: arguments[0] reads the
// driver's list, where the callback comes last. An undefined result becomes null, so that "value"
// is still present in the answer.
Json WebDriver::run(const std::string& body, const Json& args) {
  // The page's promise settles into the driver's callback as {ok, value} or {ok, error}, so
  // a page error reaches the test as its own message.
  std::string script =
      "const done = arguments[arguments.length - 1];\n"
      "(async (...args) => {\n" +
      body +
      "\n})(...Array.prototype.slice.call(arguments, 0, -1))"
      ".then(v => done({ok: true, value: v === undefined ? null : v}),"
      " e => done({ok: false, error: String(e) + (e && e.stack ? ' at ' + e.stack : '')}));";
  // The 250 s limit is longer than the 240 s script timeout set in open, so the driver can report
  // a slow script before curl gives up.
  auto value = call("POST", "/session/" + session_ + "/execute/async",
                    {{"script", script}, {"args", args}}, std::chrono::seconds(250));
  if (!value.is_object() || !value.value("ok", false)) {
    throw std::runtime_error("page script failed: " + (value.is_object()
                                                           ? value.value("error", value.dump())
                                                           : value.dump()));
  }
  return value.at("value");
}

std::string WebDriver::find(const std::string& css) {
  // Asks for the plural form, which answers an empty list when nothing matches; the caller then
  // gets an empty string, not an exception.
  auto value = call("POST", "/session/" + session_ + "/elements",
                    {{"using", "css selector"}, {"value", css}});
  if (!value.is_array() || value.empty()) return {};
  return value.at(0).at(element_key).get<std::string>();
}

void WebDriver::click(const std::string& element) {
  call("POST", "/session/" + session_ + "/element/" + element + "/click", Json::object());
}

void WebDriver::type(const std::string& element, const std::string& text) {
  call("POST", "/session/" + session_ + "/element/" + element + "/value", {{"text", text}});
}

void WebDriver::clear(const std::string& element) {
  call("POST", "/session/" + session_ + "/element/" + element + "/clear", Json::object());
}

void WebDriver::screenshot(const std::filesystem::path& file) {
  // The driver sends the image as base64 text, so it is decoded and written in binary mode.
  auto value = call("GET", "/session/" + session_ + "/screenshot");
  std::ofstream out(file, std::ios::binary);
  out << decode_base64(value.get<std::string>());
}

}  // namespace lumora::e2e
