// What the page may open, the policy header, the bridge placement, content types and the
// autostart entry: decisions that need no window.
#include <gtest/gtest.h>

#include <fstream>

#include "shell/shell.hpp"

namespace lumora::shell {
namespace {

// Checks the shell's pure decisions by comparing exact results, mostly through tables of inputs.
// The URL cases are look-alikes that a prefix or substring test would let through. The policy and
// injection tests belong together, since the policy must allow the very script bytes that are
// placed in the page. The autostart cases compare whole lines of the generated entry.
TEST(PageMayOpen, ScopeIsCheckedByParsingNeverByPrefix) {
  const std::vector<std::string> hosts = {"wa.me"};
  struct Case {
    const char* label;
    const char* url;
    bool allowed;
  };
  // The backslash case holds a single backslash in the URL. Browsers read it as a slash, which
  // makes evil.example the host, while a parser that splits at "@" would see wa.me.
  const Case cases[] = {
      {"The share link", "https://wa.me/?text=https%3A%2F%2Fx%23y", true},
      {"No path at all", "https://wa.me", true},
      {"Plain http is refused", "http://wa.me/?text=x", false},
      {"A longer host that starts alike", "https://wa.me.evil.example/?text=x", false},
      {"A host that ends alike", "https://evilwa.me/?text=x", false},
      {"User info before the host", "https://wa.me@evil.example/", false},
      {"User info that is the host", "https://x@wa.me/", false},
      {"An explicit port, even the default one", "https://wa.me:443/", false},
      {"Another port", "https://wa.me:8443/", false},
      {"Host in another case is not the exact host", "https://WA.ME/", false},
      {"The host only in the fragment", "https://evil.example/#https://wa.me/", false},
      {"The host only in the query", "https://evil.example/?u=https://wa.me/", false},
      {"A backslash trick", "https://evil.example\\@wa.me/", false},
      {"White space inside", "https://wa.me/ x", false},
      {"A line break", "https://wa.me/\nx", false},
      {"Another scheme", "javascript:alert(1)//https://wa.me/", false},
      {"A file URL", "file:///etc/passwd", false},
      {"Not a URL", "wa.me", false},
      {"Empty", "", false},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, since all the rows share one assertion.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(page_may_open(c.url, hosts), c.allowed) << c.url;
  }
}

TEST(Policy, BridgeHashJoinsScriptSrc) {
  auto hash = bridge_hash_source();
  // An assertion that stops the test: the expectations below are built from this hash and would
  // say little if its form were wrong.
  ASSERT_EQ(hash.rfind("'sha256-", 0), 0u);
  // With no script-src, a new one is appended that also names 'self'.
  EXPECT_EQ(csp_with_bridge("default-src 'self'; img-src 'self' data:"),
            "default-src 'self'; img-src 'self' data:; script-src 'self' " + hash);
  // With a script-src in the middle, the hash joins it before its semicolon and the directives
  // after it stay in place.
  EXPECT_EQ(csp_with_bridge("default-src 'self'; script-src 'self'; img-src data:"),
            "default-src 'self'; script-src 'self' " + hash + "; img-src data:");
  // The trailing semicolon must not lead to an empty directive or a doubled separator.
  EXPECT_EQ(csp_with_bridge("default-src 'self';"),
            "default-src 'self'; script-src 'self' " + hash);
}

TEST(Policy, BridgeIsFirstInTheHeadWithTheHashedBytes) {
  auto tag = "<script>" + std::string(bridge_script()) + "</script>";
  // The expected text is built from bridge_script, the same bytes that bridge_hash_source hashes,
  // with nothing between them and the tags.
  EXPECT_EQ(inject_bridge("<html><head><title>t</title></head></html>"),
            "<html><head>" + tag + "<title>t</title></head></html>");
  // The tag is found in upper case and with attributes, and the page's own script still comes
  // after the bridge.
  EXPECT_EQ(inject_bridge("<HTML><HEAD lang=x><script src=a.js></script>"),
            "<HTML><HEAD lang=x>" + tag + "<script src=a.js></script>");
  EXPECT_EQ(inject_bridge("<p>no head</p>"), tag + "<p>no head</p>");
}

TEST(Policy, ContentTypes) {
  struct Case {
    const char* path;
    const char* type;
  };
  // The upper-case ".CSS" shows that case is ignored, and the last row shows the fallback for a
  // path without an extension.
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-abc.js", "text/javascript; charset=utf-8"},
      {"/assets/index-abc.CSS", "text/css; charset=utf-8"},
      {"/emojibase/en/data.json", "application/json"},
      {"/assets/nunito-latin.woff2", "font/woff2"},
      {"/assets/day.webp", "image/webp"},
      {"/assets/icon.svg", "image/svg+xml"},
      {"/noextension", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(content_type(c.path), c.type);
  }
}

TEST(Autostart, ExecQuotesThePath) {
  struct Case {
    const char* label;
    const char* exe;
    const char* exec;
  };
  // Two layers of escaping add up. Quoting puts one backslash before a quote, dollar, backtick or
  // backslash, then the entry's string format doubles each backslash. So a quote ends up after two
  // backslashes, and a single backslash becomes four.
  const Case cases[] = {
      {"A plain path is quoted", "/usr/bin/lumora-zadud", "Exec=\"/usr/bin/lumora-zadud\""},
      {"Spaces stay inside the quotes", "/opt/Lumora Zadud/bin/app",
       "Exec=\"/opt/Lumora Zadud/bin/app\""},
      {"Quote, dollar and backtick are escaped", "/a\"b$c`d", "Exec=\"/a\\\\\"b\\\\$c\\\\`d\""},
      {"A backslash is written four times", "/a\\b", "Exec=\"/a\\\\\\\\b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto entry = autostart_entry("Lumora Zadud", c.exe, {});
    // The line breaks on both sides make the whole Exec line match, so nothing may precede or
    // follow the quoted path.
    EXPECT_NE(entry.find(std::string("\n") + c.exec + "\n"), std::string::npos) << entry;
  }
  // A line break in the path would start a second Exec line in the entry, so it has to be refused,
  // not escaped.
  EXPECT_THROW(autostart_entry("Lumora Zadud", "/a\nExec=/bin/evil", {}), core::Error);
  std::vector<std::string> args = {"--hidden"};
  // Each argument gets its own quotes, separated from the path by a space.
  EXPECT_NE(autostart_entry("P", "/p", args).find("\nExec=\"/p\" \"--hidden\"\n"),
            std::string::npos);
}

}  // namespace
}  // namespace lumora::shell
