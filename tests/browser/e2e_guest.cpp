// A browser guest of a program that runs in another process, for the end-to-end run:
//   lumora_e2e_guest --link LINK --relay URL --trust PEM --out DIR [--list PATH]
//                    [--search TEXT] [--get PATH]... [--long PATH]
//                    [--long-chunk BYTES] [--long-pause MS]
// The harness's guest node is welcomed with the link's invitation through the relay, then
// headless Chromium (run.mjs, scenario "driven") makes every request over one peer
// connection's data channels, in this order: list, search, each get, long. One JSON object
// per line on stdout as each step ends:
//   {"step":"welcome","ms":N,"share":S,"browse":B,"download":B}   ms since this started
//   {"step":"listed","path":P,"entries":[{"name":..,"size":..,"dir":bool},...]}
//   {"step":"searched","text":T,"entries":[...],"complete":bool}  names are paths with '/'
//   {"step":"got","path":P,"size":N,"file":"DIR/<basename>"}
//   {"step":"reading","path":P,"bytes":N,"at":EPOCH_MS}           the first bytes came
//   {"step":"long-ended","path":P,"bytes":N,"size":N,"last_byte_at":EPOCH_MS,
//    "ended_at":EPOCH_MS,"reason":R[,"connection":TEXT]}
//   {"step":"error","text":T}
// The long read asks for --long-chunk bytes (256 KiB) per request, on a channel each, with
// --long-pause ms (100) between them. Its reason is "done", "channel closed", "answer
// without data", "peer connection failed"/"peer connection closed", "channel did not open",
// "channel closed before open" or "timeout" (nothing for 30 s); "connection" is why the
// host closed the guest connection, when it did. Exit 0 once every step asked for ran, 1
// after an "error" line, 2 for a bad command line. Logs go to stderr.
// It enters no network namespace: whoever runs it decides where it runs.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spdlog/sinks/stdout_sinks.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "harness.hpp"

extern char** environ;

namespace lumora::browser {
namespace {

using nlohmann::json;
using proto::Request;
using proto::Response;
using Clock = std::chrono::steady_clock;

const Clock::time_point started = Clock::now();

void emit(const json& line) {
  std::string text = line.dump() + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

struct Options {
  std::string link;
  std::string relay;
  std::string trust;
  std::string out;
  std::optional<std::string> list;
  std::optional<std::string> search;
  std::vector<std::string> get;
  std::optional<std::string> long_path;
  std::uint64_t long_chunk = 256 << 10;
  unsigned long long long_pause = 100;
};

std::uint64_t number(const std::string& flag, const std::string& text) {
  std::size_t used = 0;
  unsigned long long v = 0;
  try {
    v = std::stoull(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || text.empty() || text[0] == '-') {
    throw std::invalid_argument(flag + " wants a number, not \"" + text + "\"");
  }
  return v;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) throw std::invalid_argument(flag + " wants a value");
    std::string value = argv[++i];
    if (flag == "--link") {
      o.link = value;
    } else if (flag == "--relay") {
      o.relay = value;
    } else if (flag == "--trust") {
      o.trust = value;
    } else if (flag == "--out") {
      o.out = value;
    } else if (flag == "--list") {
      o.list = value;
    } else if (flag == "--search") {
      o.search = value;
    } else if (flag == "--get") {
      o.get.push_back(value);
    } else if (flag == "--long") {
      o.long_path = value;
    } else if (flag == "--long-chunk") {
      o.long_chunk = number(flag, value);
      if (o.long_chunk == 0) throw std::invalid_argument("--long-chunk must be above 0");
    } else if (flag == "--long-pause") {
      o.long_pause = number(flag, value);
    } else {
      throw std::invalid_argument("unknown option " + flag);
    }
  }
  for (auto [flag, value] : {std::pair{"--link", &o.link}, std::pair{"--relay", &o.relay},
                             std::pair{"--trust", &o.trust}, std::pair{"--out", &o.out}}) {
    if (value->empty()) throw std::invalid_argument(std::string(flag) + " is required");
  }
  return o;
}

// What the page sent back for one command.
struct Reply {
  std::string body;
  std::string end;  // how the request's channel ended, for requests
};

// The commands the page takes and the replies it posts; the web server's route holds it
// too, so that a late request finds it alive.
struct Mailbox {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<json> commands;
  std::deque<json> events;
  std::map<std::string, Reply> replies;
  bool ended = false;  // the browser's process ended
  std::string output;  // what it printed

  Harness::Reply serve(const std::string& method, const std::string& rest, std::string body) {
    std::lock_guard lock(mu);
    if (method == "GET" && rest == "next") {
      json c = {{"op", "wait"}};
      if (!commands.empty()) {
        c = std::move(commands.front());
        commands.pop_front();
      }
      return {200, "application/json", c.dump()};
    }
    if (method == "POST" && rest.rfind("event/", 0) == 0) {
      json e = json::parse(body, nullptr, false);
      if (e.is_discarded()) return {400, "text/plain", "not JSON"};
      e["event"] = rest.substr(6);
      events.push_back(std::move(e));
      cv.notify_all();
      return {};
    }
    if (method == "POST" && rest.rfind("reply/", 0) == 0) {
      std::string name = rest.substr(6);
      Reply r;
      if (auto q = name.find('?'); q != std::string::npos) {
        std::string query = name.substr(q + 1);
        name.resize(q);
        if (query.rfind("end=", 0) == 0) r.end = decode_uri(query.substr(4));
      }
      r.body = std::move(body);
      replies[name] = std::move(r);
      cv.notify_all();
      return {};
    }
    return {404, "text/plain", "no such route"};
  }

  static std::string decode_uri(const std::string& text) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
        out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
        i += 2;
      } else {
        out += text[i];
      }
    }
    return out;
  }
};

// The node process that runs the page, and its mailbox.
class Page {
 public:
  explicit Page(Harness& h) {
    h.route("/e2e/",
            [box = box_](const std::string& method, const std::string& rest, std::string body) {
              return box->serve(method, rest, std::move(body));
            });
    start(h.url());
  }
  ~Page() { stop(); }
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  void send(json command) {
    std::lock_guard lock(box_->mu);
    box_->commands.push_back(std::move(command));
  }

  // The reply named `name`; the events that come first go to `on_event`.
  Reply wait(const std::string& name, std::chrono::seconds limit,
             const std::function<void(const json&)>& on_event = {}) {
    Mailbox& b = *box_;
    std::unique_lock lock(b.mu);
    auto until = Clock::now() + limit;
    for (;;) {
      while (!b.events.empty()) {
        json e = std::move(b.events.front());
        b.events.pop_front();
        if (on_event) {
          lock.unlock();
          on_event(e);
          lock.lock();
        }
      }
      if (auto it = b.replies.find(name); it != b.replies.end()) {
        Reply r = std::move(it->second);
        b.replies.erase(it);
        return r;
      }
      if (b.ended) {
        throw core::Error("the browser ended before the page's answer: " +
                          (b.output.empty() ? std::string("no output") : b.output));
      }
      if (b.cv.wait_until(lock, until) == std::cv_status::timeout) {
        throw core::Error("no answer from the page within " + std::to_string(limit.count()) + " s");
      }
    }
  }

  // Tells the page to finish and waits for the browser to end; true when it ended cleanly.
  bool finish() {
    send({{"op", "done"}});
    bool ended;
    std::string output;
    {
      std::unique_lock lock(box_->mu);
      ended = box_->cv.wait_for(lock, std::chrono::seconds(30), [this] { return box_->ended; });
      output = box_->output;
    }
    stop();
    if (!ended) return false;
    json last = json::parse(output.substr(output.find_last_of('\n') + 1), nullptr, false);
    return !last.is_discarded() && last.value("done", false);
  }

 private:
  // node run.mjs URL driven, with its stdout read here; its stderr stays ours.
  void start(const std::string& url) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw core::from_errno(errno, "pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::string script = (std::filesystem::path(LUMORA_BROWSER_DIR) / "run.mjs").string();
    std::vector<std::string> args = {"node", script, url, "driven"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      throw core::from_errno(rc, "cannot start node");
    }
    reader_ = std::thread([box = box_, fd = fds[0]] {
      std::string text;
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
      }
      ::close(fd);
      while (!text.empty() && text.back() == '\n') text.pop_back();
      std::lock_guard lock(box->mu);
      box->output = std::move(text);
      box->ended = true;
      box->cv.notify_all();
    });
  }

  void stop() {
    if (pid_ > 0) {
      bool ended;
      {
        std::lock_guard lock(box_->mu);
        ended = box_->ended;
      }
      // Node closes its browser when told to end.
      if (!ended) ::kill(pid_, SIGTERM);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
  }

  std::shared_ptr<Mailbox> box_ = std::make_shared<Mailbox>();
  pid_t pid_ = -1;
  std::thread reader_;
};

json entries_json(const std::vector<proto::Entry>& entries) {
  json list = json::array();
  for (const auto& e : entries) {
    list.push_back({{"name", e.name}, {"size", e.version.size}, {"dir", e.is_dir}});
  }
  return list;
}

constexpr std::chrono::seconds request_limit{120};
constexpr int stall_ms = 30000;

class Steps {
 public:
  Steps(Harness& h, Page& page) : h_(h), page_(page) {}

  // One request on a channel of its own; the host's answer with its raw bytes.
  Answer ask(const std::string& name, const Request& request, std::string& keep) {
    page_.send({{"op", "request"},
                {"name", name},
                {"req", base64(proto::to_bytes(request))},
                {"stall", stall_ms}});
    Reply r = page_.wait(name, request_limit);
    if (r.end != "closed") {
      throw core::Error(fmt::format("{}: the channel ended without the host closing it ({})",
                                    proto::to_text(request), r.end));
    }
    keep = std::move(r.body);
    Answer a = parse_answer(keep);
    if (auto e = a.response.get<Response::Error>()) throw core::Error(e->message);
    return a;
  }

  proto::Entry stat(const std::string& path) {
    std::string keep;
    auto a = ask("stat_" + std::to_string(++count_), Request{Request::Stat{path}}, keep);
    auto e = a.response.get<Response::Entry>();
    if (!e) throw core::Error("unexpected answer to Stat: " + proto::to_text(a.response));
    return e->entry;
  }

  void connect() {
    page_.send({{"op", "connect"}});
    Reply r = page_.wait("connect", request_limit);
    json c = json::parse(r.body, nullptr, false);
    if (c.is_discarded()) throw core::Error("the page's connect reply is not JSON: " + r.body);
    if (c.contains("error")) throw core::Error(c["error"].get<std::string>());
  }

  void list(const std::string& path) {
    std::string keep;
    auto a = ask("list", Request{Request::List{path}}, keep);
    auto e = a.response.get<Response::Entries>();
    if (!e) throw core::Error("unexpected answer to List: " + proto::to_text(a.response));
    emit({{"step", "listed"}, {"path", path}, {"entries", entries_json(e->entries)}});
  }

  void search(const std::string& text) {
    std::string keep;
    auto a = ask("search", Request{Request::Search{"", text}}, keep);
    auto f = a.response.get<Response::Found>();
    if (!f) throw core::Error("unexpected answer to Search: " + proto::to_text(a.response));
    emit({{"step", "searched"},
          {"text", text},
          {"entries", entries_json(f->entries)},
          {"complete", f->complete}});
  }

  void get(const std::string& path, const std::filesystem::path& out) {
    auto entry = stat(path);
    if (entry.is_dir) throw core::Error(path + " is a folder");
    std::string keep;
    auto a = ask("get_" + std::to_string(++count_),
                 Request{Request::Read{path, 0, std::nullopt, entry.version}}, keep);
    auto d = a.response.get<Response::Data>();
    if (!d) throw core::Error("unexpected answer to Read: " + proto::to_text(a.response));
    if (a.raw.size() != d->len) {
      throw core::Error(
          fmt::format("{}: {} bytes came of the {} announced", path, a.raw.size(), d->len));
    }
    std::filesystem::create_directories(out);
    auto name = std::filesystem::path(path).filename();
    if (name.empty() || name == "." || name == "..") throw core::Error("no file name in " + path);
    auto file = out / name;
    {
      std::ofstream f(file, std::ios::binary | std::ios::trunc);
      f.write(a.raw.data(), static_cast<std::streamsize>(a.raw.size()));
      f.close();
      if (!f) throw core::Error("cannot write " + file.string());
    }
    emit({{"step", "got"}, {"path", path}, {"size", a.raw.size()}, {"file", file.string()}});
  }

  void read_long(const std::string& path, std::uint64_t chunk, unsigned long long pause) {
    auto entry = stat(path);
    if (entry.is_dir) throw core::Error(path + " is a folder");
    json reqs = json::array();
    json lens = json::array();
    for (std::uint64_t at = 0; at < entry.version.size; at += chunk) {
      std::uint64_t n = std::min(chunk, entry.version.size - at);
      reqs.push_back(base64(proto::to_bytes(Request{Request::Read{path, at, n, entry.version}})));
      lens.push_back(n);
    }
    page_.send({{"op", "long"},
                {"name", "long"},
                {"reqs", std::move(reqs)},
                {"lens", std::move(lens)},
                {"pause", pause},
                {"stall", stall_ms}});
    // Each chunk may stall for its whole limit before the page gives up.
    auto limit = std::chrono::seconds(60) +
                 std::chrono::seconds((entry.version.size / chunk + 1) * (pause / 1000 + 1));
    Reply r = page_.wait("long", std::max(limit, request_limit), [&](const json& e) {
      if (e.value("event", "") != "reading") return;
      emit({{"step", "reading"}, {"path", path}, {"bytes", e["bytes"]}, {"at", e["at"]}});
    });
    json end = json::parse(r.body, nullptr, false);
    if (end.is_discarded()) throw core::Error("the page's long reply is not JSON: " + r.body);
    json line = {{"step", "long-ended"},
                 {"path", path},
                 {"bytes", end["bytes"]},
                 {"size", entry.version.size},
                 {"last_byte_at", end["last_byte_at"]},
                 {"ended_at", end["ended_at"]},
                 {"reason", end["reason"]}};
    // The guest connection's end as the host gave it, when it ended.
    if (auto g = h_.guest(); g && g->connection()->close_reason()) {
      line["connection"] = guest::reason(*g->connection()->close_reason());
    }
    emit(line);
  }

 private:
  Harness& h_;
  Page& page_;
  int count_ = 0;
};

int run(const Options& o) {
  std::optional<Harness> h;
  std::optional<Page> page;
  try {
    h.emplace(Remote{o.link, o.relay, o.trust});
    auto w = h->welcome();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    emit({{"step", "welcome"},
          {"ms", ms.count()},
          {"share", w.zadud},
          {"browse", w.browse},
          {"download", w.download}});
    page.emplace(*h);
    Steps steps(*h, *page);
    steps.connect();
    if (o.list) steps.list(*o.list);
    if (o.search) steps.search(*o.search);
    for (const auto& path : o.get) steps.get(path, o.out);
    if (o.long_path) steps.read_long(*o.long_path, o.long_chunk, o.long_pause);
    if (!page->finish()) throw core::Error("the browser did not end when told to");
  } catch (const std::exception& e) {
    emit({{"step", "error"}, {"text", core::chain(e)}});
    page.reset();
    h.reset();
    return 1;
  }
  page.reset();
  h.reset();
  return 0;
}

}  // namespace
}  // namespace lumora::browser

int main(int argc, char** argv) {
  using namespace lumora::browser;
  Options o;
  try {
    o = parse(argc, argv);
  } catch (const std::exception& e) {
    emit({{"step", "error"}, {"text", e.what()}});
    std::fprintf(stderr,
                 "usage: lumora_e2e_guest --link LINK --relay URL --trust PEM --out DIR "
                 "[--list PATH] [--search TEXT] [--get PATH]... [--long PATH] "
                 "[--long-chunk BYTES] [--long-pause MS]\n");
    return 2;
  }
  // The harness's and the engine's logs go to stderr, for the run's own record.
  lumora::core::log::add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  return run(o);
}
