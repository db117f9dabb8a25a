// The baseline of the startup benchmark: a bare WebKitGTK window that serves the same page
// from the same files and shows itself once the page has loaded, nothing else.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

static std::string root;

// Answers each request from disk: the path is appended to root as it stands, and "/" or an empty
// path becomes "/index.html". A file that cannot be read ends the request with a not-found error.
static void on_request(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path == "/" || path.empty()) path = "/index.html";
  gchar* data = nullptr;
  gsize size = 0;
  if (!g_file_get_contents((root + path).c_str(), &data, &size, nullptr)) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  const char* type = g_str_has_suffix(path.c_str(), ".js")    ? "text/javascript"
                     : g_str_has_suffix(path.c_str(), ".css") ? "text/css"
                                                              : "text/html";
  // The stream takes over data and frees it with g_free, so there is no g_free here. The request
  // holds its own reference to the stream, which is why the local one is dropped after finishing.
  auto* stream = g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), type);
  g_object_unref(stream);
}

// The window stays hidden until the load has finished, so its first map marks the end of the page
// load.
static void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer window) {
  if (event == WEBKIT_LOAD_FINISHED) gtk_widget_show_all(GTK_WIDGET(window));
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  root = argc > 1 ? argv[1] : ".";
  auto* ctx = webkit_web_context_get_default();
  // The scheme must be known to the default context, which the new view uses, before the first
  // load.
  webkit_web_context_register_uri_scheme(ctx, "app", on_request, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(ctx), "app");
  auto* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Lumora Zadud");
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 780);
  auto* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), window);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // "main" is the host part of this address, so on_request sees only "/index.html".
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://main/index.html");
  gtk_main();
  return 0;
}
