// The page's IPC bridge and its navigation policy.
#include <jsc/jsc.h>

#include "core/guarded.hpp"
#include "core/log.hpp"
#include "shell/detail.hpp"

namespace lumora::shell {

namespace {

auto logger() {
  return core::log::get("lumora_shell");
}

// The relay and the message handler must be registered in the same world: elsewhere
// `messageHandlers.ipc` does not exist and the relay returns without listening.
constexpr const char* world = "lumora";

// Runs in an isolated world of the app's top frame only (the page cannot reach it). It
// carries the page's requests to the back end and the answers back.
constexpr const char* relay =
    "(()=>{const h=window.webkit&&window.webkit.messageHandlers&&"
    "window.webkit.messageHandlers.ipc;if(!h)return;"
    "document.addEventListener('lumora:invoke',e=>{let m;try{m=JSON.parse(e.detail)}"
    "catch(_){return}if(typeof m.id!=='number'||typeof m.text!=='string')return;"
    "const answer=d=>document.dispatchEvent(new CustomEvent('lumora:reply',{detail:d}));"
    "h.postMessage(m.text).then(v=>answer('{\"id\":'+m.id+',\"ok\":true,\"value\":'+v+'}'),"
    "err=>answer(JSON.stringify({id:m.id,ok:false,error:String(err&&err.message||err)})))"
    "})})();";

}  // namespace

namespace {

bool is_app_uri(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  // The slash closes the host part, so an address whose host merely begins like the app's is not
  // taken for it.
  auto prefix = std::string(origin) + "/";
  return u.rfind(prefix, 0) == 0;
}

// Besides the app's own pages, only the addresses of empty and inline frames pass, and only as
// exact matches: "about:blank#x" is refused.
bool may_navigate(const char* uri) {
  return is_app_uri(uri) || (uri && (std::string_view(uri) == "about:blank" ||
                                     std::string_view(uri) == "about:srcdoc"));
}

// Weak for the same reason as in the window signals: the Core owns the content manager, whose
// closure owns this.
struct Handler {
  std::weak_ptr<Core> core;
  std::string label;
};

void free_handler(gpointer data, GClosure*) {
  delete static_cast<Handler*>(data);
}

// What the page sent: {"name": text, "args": object}.
struct Message {
  std::string name;
  Json args;
};

// Turns the relay's text into a checked Message. Anything malformed throws, and on_message sends
// the error back to the page as the answer.
Message read_message(JSCValue* value) {
  if (!jsc_value_is_string(value)) throw core::Error("invalid IPC message");
  auto* text = jsc_value_to_string(value);
  std::string raw(text ? text : "");
  g_free(text);
  Json v;
  try {
    v = core::json::parse(raw);
  } catch (const std::exception& e) {
    throw core::context("invalid IPC message", e);
  }
  if (!v.is_object()) throw core::Error("invalid IPC message");
  auto name = v.find("name");
  if (name == v.end() || !name->is_string()) throw core::Error("invalid IPC message");
  // Missing or null arguments become an empty object, so {"name":"a"} runs with {} and commands
  // can look keys up without testing the type. An array such as [1] is refused.
  Message m{name->get<std::string>(), Json::object()};
  auto args = v.find("args");
  if (args != v.end() && !args->is_null()) {
    if (!args->is_object()) throw core::Error("invalid arguments: expected an object");
    m.args = *args;
  }
  return m;
}

void run_plugin_dialog(Core& core, std::uint64_t id, const Json& args) {
  // The folder may be chosen long after this returns. The callback keeps only the request's id and
  // a weak pointer, so an open dialog does not hold the Core alive.
  std::weak_ptr<Core> weak = core.self;
  pick_folder(core, args, [weak, id](bool ok, std::string text) {
    if (auto c = weak.lock()) answer(*c, id, ok, std::move(text));
  });
}

// Routes one request to a plug-in or a command; each branch answers `id`, now or later. A plug-in
// name is recognised only when that plug-in was added, otherwise it falls through to the table and
// normally ends as "not found".
void dispatch(Core& core, std::uint64_t id, Message m) {
  if (m.name == "plugin:dialog|open" && core.dialog) return run_plugin_dialog(core, id, m.args);
  if (m.name == "plugin:opener|open_url" && core.opener) {
    auto url = m.args.find("url");
    if (url == m.args.end() || !url->is_string()) {
      return answer(core, id, false, "invalid arguments: `url` must be a string");
    }
    auto text = url->get<std::string>();
    // The address comes from the page, so it is checked against the plug-in's hosts before
    // anything is launched.
    if (!page_may_open(text, core.opener->page_hosts)) {
      return answer(core, id, false, "URL not allowed");
    }
    try {
      launch({"xdg-open", text});
      // A successful answer must be JSON text, because the relay pastes it unquoted into its
      // reply: request 3 becomes {"id":3,"ok":true,"value":null}. An empty string would break that
      // object.
      return answer(core, id, true, "null");
    } catch (const std::exception& e) {
      return answer(core, id, false, core::chain(e));
    }
  }
  const auto& table = Detail::commands(core);
  auto it = table.find(m.name);
  if (it == table.end()) return answer(core, id, false, "command " + m.name + " not found");
  // The lock succeeds because on_message holds the Core for the whole call.
  auto app = Detail::app(core.self.lock());
  std::visit(
      [&](const auto& fn) {
        using F = std::decay_t<decltype(fn)>;
        if constexpr (std::is_same_v<F, SyncCommand>) {
          try {
            // A synchronous command runs right here on the main thread, so the interface stands
            // still until it returns.
            auto result = fn(app, m.args);
            answer(core, id, true, core::json::dump(result));
          } catch (const std::exception& e) {
            answer(core, id, false, core::chain(e));
          } catch (...) {
            answer(core, id, false, "command failed");
          }
        } else {
          if (!core.executor) return answer(core, id, false, "no task runtime");
          std::weak_ptr<Core> weak = core.self;
          // The coroutine ends on the executor, but `pending` and the JavaScript objects belong to
          // the main thread, so the answer hops there. The Core is locked only on arrival; if it
          // has gone, the answer is dropped.
          auto deliver = [weak, id](bool ok, std::string text) {
            on_main([weak, id, ok, text = std::move(text)]() mutable {
              if (auto c = weak.lock()) answer(*c, id, ok, std::move(text));
            });
          };
          asio::co_spawn(*core.executor, fn(app, std::move(m.args)),
                         [deliver](std::exception_ptr e, Json result) {
                           if (e) return deliver(false, core::chain(e));
                           // Turning the result into text can fail too. Caught here, it still
                           // reaches the page as an error; uncaught, it would escape into the
                           // executor and leave the request waiting.
                           try {
                             deliver(true, core::json::dump(result));
                           } catch (const std::exception& x) {
                             deliver(false, core::chain(x));
                           }
                         });
        }
      },
      it->second);
}

// Receives each message of the relay. TRUE tells WebKit that the reply is or will be completed
// here, FALSE that it was not taken.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* h = static_cast<Handler*>(data);
  // Until the reply is kept for an answer, a failure leaves it to WebKit to complete.
  bool kept = false;
  return core::guarded(
      "shell ipc",
      [&]() -> gboolean {
        auto core = h->core.lock();
        if (!core) return FALSE;
        auto it = core->windows.find(h->label);
        // The relay lives in the app's top frame only; the page shown must still be ours.
        if (it == core->windows.end() || !is_app_uri(webkit_web_view_get_uri(it->second.view))) {
          webkit_script_message_reply_return_error_message(reply, "not allowed");
          return TRUE;
        }
        // Ids count up from 1 and are not reused, so a late answer cannot hit a newer request.
        // Being on the main thread, the counter needs no lock.
        auto id = core->next_request++;
        auto pending = std::make_unique<Core::Pending>();
        // The reply and the context must outlast this handler for answers that come later;
        // ~Pending gives both references back.
        pending->reply = webkit_script_message_reply_ref(reply);
        pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
        core->pending.emplace(id, std::move(pending));
        // Set only once the map owns the reply: from here on completing it is up to answer.
        kept = true;
        try {
          // read_message runs first, so its errors land in the handlers below. If dispatch threw
          // after it had answered, the second answer finds no entry and does nothing.
          dispatch(*core, id, read_message(value));
        } catch (const std::exception& e) {
          answer(*core, id, false, core::chain(e));
        } catch (...) {
          answer(*core, id, false, "command failed");
        }
        return TRUE;
      },
      [&](std::string_view what, std::exception_ptr e) -> gboolean {
        core::callback_failed(what, e);
        return kept ? TRUE : FALSE;
      });
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  return core::guarded(
      "shell decide-policy",
      [decision, type]() -> gboolean {
        // Links and scripts that ask for a new window are refused whatever their address.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
        // FALSE hands the decision to WebKit's default handling; response decisions are left to
        // it.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        auto* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        auto* request = webkit_navigation_action_get_request(action);
        if (!may_navigate(webkit_uri_request_get_uri(request))) {
          logger()->warn("navigation hors de l'application refusée");
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
        return FALSE;
      },
      // A decision that could not be made refuses: a navigation is let through only when
      // it was checked.
      [decision](std::string_view what, std::exception_ptr e) -> gboolean {
        core::callback_failed(what, e);
        webkit_policy_decision_ignore(decision);
        return TRUE;
      });
}

// Returning no view refuses the window, a second stop behind the policy decision above.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

}  // namespace

// Completes one request, on the main thread only. The entry leaves the map before the reply is
// sent, so a repeated call returns early; the references are dropped when `pending` goes out of
// scope.
void answer(Core& core, std::uint64_t request, bool ok, std::string text) {
  auto it = core.pending.find(request);
  if (it == core.pending.end()) return;  // already answered
  auto pending = std::move(it->second);
  core.pending.erase(it);
  if (ok) {
    // The JSON text travels as a plain JavaScript string, which the relay then puts into its own
    // reply.
    auto* value = jsc_value_new_string(pending->context, text.c_str());
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(pending->reply, text.c_str());
  }
}

Commands& Commands::sync(std::string name, SyncCommand fn) {
  // Both kinds share one table, so a later command of the same name replaces an earlier one, even
  // of the other kind.
  table_[std::move(name)] = std::move(fn);
  return *this;
}

Commands& Commands::async(std::string name, AsyncCommand fn) {
  table_[std::move(name)] = std::move(fn);
  return *this;
}

// Must run before the window's page is loaded: the script is injected when a document starts,
// ahead of the page's own scripts, and a message needs its handler connected.
void attach_bridge(Core& core, WindowState& window) {
  auto* content = window.content;
  auto allow = std::string(origin) + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  auto* script = webkit_user_script_new_for_world(relay, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                  world, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  // The manager keeps its own reference to the script.
  webkit_user_script_unref(script);
  // The name "ipc" has to agree in three places: here, in the signal detail below and in the
  // relay's `messageHandlers.ipc`.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "ipc", world);
  g_signal_connect_data(content, "script-message-with-reply-received::ipc", G_CALLBACK(on_message),
                        new Handler{core.self, window.config.label}, free_handler,
                        GConnectFlags(0));
  g_signal_connect(window.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(window.view, "create", G_CALLBACK(on_create), nullptr);
}

}  // namespace lumora::shell
