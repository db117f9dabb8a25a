// Pages served from memory on the app scheme, with their policy headers.
#include <libsoup/soup.h>

#include <algorithm>
#include <cctype>

#include "core/guarded.hpp"
#include "shell/detail.hpp"

namespace lumora::shell {

namespace {

// Runs in the page's own world. It only forwards: the isolated world, present in the app's
// top frame alone, talks to the back end, so frames and foreign pages are never answered.
constexpr std::string_view bridge =
    "(()=>{if(window.lumora)return;const top=window.top===window;let next=0;"
    "const waiting=new Map();"
    "document.addEventListener('lumora:reply',e=>{let r;try{r=JSON.parse(e.detail)}catch(_)"
    "{return}const w=waiting.get(r.id);if(!w)return;waiting.delete(r.id);"
    "if(r.ok)w.resolve(r.value);else w.reject(new Error(r.error))});"
    "const invoke=(name,args)=>new Promise((resolve,reject)=>{"
    "if(!top){reject(new Error('IPC is not available in a frame'));return}"
    "let text;try{text=JSON.stringify({name,args:args===undefined?{}:args})}"
    "catch(e){reject(e);return}"
    "if(typeof text!=='string'){reject(new Error('invalid arguments'));return}"
    "const id=++next;waiting.set(id,{resolve,reject});"
    "document.dispatchEvent(new CustomEvent('lumora:invoke',"
    "{detail:JSON.stringify({id,text})}))});"
    "Object.defineProperty(window,'lumora',{value:Object.freeze({invoke})})})();";

// Gives standard base64 of the raw 32-byte digest, not of its hex text, because that is the form a
// policy hash source takes. The result is 44 characters long, padding included.
std::string sha256_base64(std::string_view text) {
  auto* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(text.data()),
                    static_cast<gssize>(text.size()));
  guint8 digest[32];
  // In and out: the room in the buffer going in, the bytes written coming out.
  gsize len = sizeof digest;
  g_checksum_get_digest(sum, digest, &len);
  g_checksum_free(sum);
  auto* b64 = g_base64_encode(digest, len);
  std::string out(b64);
  g_free(b64);
  return out;
}

// Works byte by byte and keeps the length, so an offset found in the result is also valid in the
// input; inject_bridge relies on this. The unsigned char parameter matters, since tolower is
// undefined for negative values.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test must come first: with a shorter string the subtraction would wrap and substr
  // would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Finishes the request, so a caller must return straight after it, as serve does.
void fail(WebKitURISchemeRequest* request, const std::string& why) {
  auto* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// What the scheme handler keeps between requests. The weak pointer lets the Core go while the
// handler is still registered; the policy is built once, as the bridge and its hash never change.
struct Served {
  std::weak_ptr<Core> core;
  std::string csp;
};

// Serves one request of the app scheme from the embedded resources.
void serve(WebKitURISchemeRequest* request, Served* served) {
  auto core = served->core.lock();
  if (!core) return fail(request, "shutting down");
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  // Only app://main/... exists; another host of the scheme is another origin.
  auto prefix = std::string(origin) + "/";
  if (uri.rfind(prefix, 0) != 0) return fail(request, "not found");
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  // Without an assets function each path counts as not found.
  auto bytes = core->config.assets ? core->config.assets(path) : std::nullopt;
  if (!bytes) return fail(request, "not found: " + path);

  auto type = content_type(path);
  GBytes* body = nullptr;
  if (ends_with(lower(path), ".html")) {
    // The page text is new and local here, so g_bytes_new copies it. The other branch copies
    // nothing and depends on the Assets rule that the bytes stay valid for the life of the
    // process.
    auto html = inject_bridge(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    body = g_bytes_new(html.data(), html.size());
  } else {
    body = g_bytes_new_static(bytes->data(), bytes->size());
  }
  // The size is taken after the bridge went in, so it is the length really sent, and before our
  // reference to the body is dropped. The stream holds its own.
  auto size = g_bytes_get_size(body);
  auto* stream = g_memory_input_stream_new_from_bytes(body);
  g_bytes_unref(body);
  auto* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Once headers are given they decide the type, so Content-Type must be among them.
  soup_message_headers_append(headers, "Content-Type", std::string(type).c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", served->csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  // The response takes over the headers, so they are not released here.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// C entry point from WebKit: an exception must not leave it, so failures end in the handler below,
// which logs the detail and gives the page only a general text.
void on_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* served = static_cast<Served*>(data);
  core::guarded(
      "shell app scheme", [request, served] { serve(request, served); },
      // A request left unfinished would keep the page waiting for ever.
      [request](std::string_view what, std::exception_ptr e) {
        core::callback_failed(what, e);
        auto* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "internal error");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
      });
}

// Run by WebKit when it drops the scheme handler; it pairs with the new in serve_pages.
void free_served(gpointer data) {
  delete static_cast<Served*>(data);
}

}  // namespace

std::string_view bridge_script() {
  return bridge;
}

std::string bridge_hash_source() {
  // The hash covers exactly the bytes between the script tags that inject_bridge writes. Even one
  // added space or line break there would make the browser refuse the script.
  return "'sha256-" + sha256_base64(bridge) + "'";
}

std::string csp_with_bridge(std::string_view csp) {
  auto hash = bridge_hash_source();
  std::string out(csp);
  auto at = out.find("script-src ");
  if (at != std::string::npos) {
    // The hash goes at the end of the existing directive: "script-src 'self'; img-src *" becomes
    // "script-src 'self' 'sha256-...'; img-src *".
    auto end = out.find(';', at);
    out.insert(end == std::string::npos ? out.size() : end, " " + hash);
    return out;
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == ';')) out.pop_back();
  if (!out.empty()) out += "; ";
  // Once script-src exists, default-src no longer governs scripts, so 'self' is named here to keep
  // the app's own script files allowed. "default-src 'self';" loses its last semicolon above and
  // becomes "default-src 'self'; script-src 'self' 'sha256-...'".
  return out + "script-src 'self' " + hash;
}

std::string inject_bridge(std::string_view html) {
  auto tag = "<script>" + std::string(bridge) + "</script>";
  // Only the search uses the lower-case copy; the page itself keeps its case.
  auto low = lower(html);
  auto at = low.find("<head");
  if (at != std::string::npos) {
    auto close = low.find('>', at);
    if (close != std::string::npos) {
      std::string out(html);
      // Placed right after the tag's closing bracket, so the bridge runs before the head's other
      // scripts. If the head tag starts at 6 and closes at 11, the script goes in at 12.
      out.insert(close + 1, tag);
      return out;
    }
  }
  return tag + std::string(html);
}

std::string_view content_type(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".webp", "image/webp"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  auto low = lower(path);
  // The first match wins. The dot is part of each suffix, so "/a.mjs" does not match ".js".
  for (auto& [ext, type] : types) {
    if (ends_with(low, ext)) return type;
  }
  return "application/octet-stream";
}

void serve_pages(Core& core) {
  auto* security = webkit_web_context_get_security_manager(core.context);
  auto name = std::string(scheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  webkit_web_context_register_uri_scheme(core.context, name.c_str(), on_request,
                                         new Served{core.self, csp_with_bridge(core.config.csp)},
                                         free_served);
}

Assets resource_assets(std::string prefix) {
  // Paths begin with a slash, so the prefix has none at its end: "/lumora/dist" and "/index.html"
  // give "/lumora/dist/index.html".
  return [prefix = std::move(prefix)](std::string_view path) {
    return resource_bytes(prefix + std::string(path));
  };
}

std::optional<std::span<const std::byte>> resource_bytes(const std::string& path) {
  if (path.find("/../") != std::string::npos) return std::nullopt;
  auto* bytes = g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  // A missing resource is an ordinary answer, which serve turns into "not found". An empty one
  // still gives a span, of size zero, and is served.
  if (!bytes) return std::nullopt;
  gsize size = 0;
  auto* data = g_bytes_get_data(bytes, &size);
  // Linked resources are static: their bytes outlive this reference.
  g_bytes_unref(bytes);
  return std::span<const std::byte>(static_cast<const std::byte*>(data), size);
}

}  // namespace lumora::shell
