#include "harness.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>  // before Asio: Beast needs std::exchange

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "app.hpp"
#include "core/error.hpp"
#include "frame.hpp"
#include "node_start.hpp"
#include "relay/testing.hpp"
#include "rtc.hpp"

namespace lumora::browser {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using core::Task;

namespace {

constexpr std::string_view target = "browser";

// The text sits in the stdio buffer until fclose, so an error may appear only there. It also
// reaches the kernel as one write, which the id map files under /proc insist on.
bool write_text(const char* path, const std::string& text) {
  FILE* f = std::fopen(path, "w");
  if (!f) return false;
  bool ok = std::fputs(text.c_str(), f) >= 0;
  return std::fclose(f) == 0 && ok;
}

// Port 0 lets the system pick a free port, so several harnesses can run side by side.
p2p::Builder loopback() {
  p2p::Builder b = p2p::Builder::minimal();
  b.bind_v4({asio::ip::make_address_v4("127.0.0.1"), 0});
  b.bind_v6({asio::ip::make_address_v6("::1"), 0});
  return b;
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// Turns three bytes into four characters and pads the rest: the bytes 4D 61 6E become "TWFu", 4D
// 61 becomes "TWE=" and 4D becomes "TQ==". Empty input gives an empty string.
std::string base64(std::span<const std::uint8_t> in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as a sum because the size is unsigned: `in.size() - 2` would wrap round for fewer than
  // two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The value has 24 bits, so the shift by 18 leaves at most 63 and needs no mask.
    unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += abc[v & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = in[i] << 16;
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (in[i] << 16) | (in[i + 1] << 8);
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Takes the ticket from whatever follows the first "/#"; the address before it isn't looked at.
// Both ways to fail carry the same leading text, "invalid invitation link", which the end-to-end
// test looks for.
proto::Ticket ticket_of_link(std::string_view link) {
  // Pasted links often come with blanks around them.
  while (!link.empty() && std::isspace(static_cast<unsigned char>(link.front()))) {
    link.remove_prefix(1);
  }
  while (!link.empty() && std::isspace(static_cast<unsigned char>(link.back()))) {
    link.remove_suffix(1);
  }
  auto at = link.find("/#");
  if (at == std::string_view::npos) {
    throw core::Error("no \"/#\" in it", core::ErrorKind::invalid_data)
        .context("invalid invitation link");
  }
  try {
    return proto::Ticket::from_text(link.substr(at + 2));
  } catch (const core::Error& e) {
    throw e.context("invalid invitation link");
  }
}

// An answer is a length of four bytes, highest first, then a response of that length, then the
// body. With 00 00 00 05 in front, the response is bytes 4 to 8 and the body starts at byte 9; the
// body may be empty.
Answer parse_answer(std::string_view bytes) {
  auto fail = [](std::string why) {
    return core::Error(std::move(why), core::ErrorKind::invalid_data).context("invalid answer");
  };
  if (bytes.size() < 4) throw fail(fmt::format("{} bytes, no frame", bytes.size()));
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t len = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) |
                          (std::size_t{p[2]} << 8) | std::size_t{p[3]};
  // The check above guarantees at least four bytes, so this subtraction can't wrap.
  if (bytes.size() - 4 < len) {
    throw fail(fmt::format("frame of {} bytes, {} came", len, bytes.size() - 4));
  }
  Answer a{proto::from_bytes<proto::Response>(std::span(p + 4, len)), bytes.substr(4 + len)};
  return a;
}

// User and system time of all threads of this process, so host, guest and HTTP server count
// together. The browser runs in other processes and isn't included.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Returns an empty string on success, else the reason as text for the caller to print. Call it
// while the process has a single thread: the kernel refuses a new user namespace to a process with
// more.
std::string enter_loopback_namespace() {
  if (::unshare(CLONE_NEWNET) != 0) {
    // Not root: a user namespace of our own lets us have a network namespace too.
    uid_t uid = ::getuid();
    // Both ids are read before the second unshare; in a new user namespace without a map they
    // would read as the overflow id.
    gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      return std::string("cannot make a network namespace: ") + std::strerror(errno);
    }
    // The kernel lets an unprivileged process write gid_map only after setgroups has been denied.
    write_text("/proc/self/setgroups", "deny");
    // For user 1000 the line is "0 1000 1": id 0 inside stands for 1000 outside, for a range of
    // one id.
    write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  // The socket serves only as a handle for the ioctls. A new network namespace starts with its
  // loopback interface down, and until it is up nothing can connect to 127.0.0.1.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    // The flags were read first so that setting IFF_UP keeps the others.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ok = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  // Saved at once, because close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (!ok) return std::string("cannot bring lo up: ") + std::strerror(err);
  return {};
}

// start_http fills `page` once from disk, so an edited page.html is seen only by a new harness.
struct Harness::Http {
  explicit Http(asio::any_io_executor ex) : acceptor(ex) {}
  tcp::acceptor acceptor;
  std::string page;
  unsigned short port = 0;
};

namespace {

using Route = std::function<Task<void>(http::request<http::string_body>&,
                                       http::response<http::string_body>&)>;

// Serves one connection: its requests are answered one after another until the peer closes, a read
// or write fails, or keep-alive ends. The next request isn't read before the route has finished.
Task<void> session(tcp::socket socket, Harness* h, Route route) {
  beast::tcp_stream stream(std::move(socket));
  // Lives across requests, as a read may already take in the start of the next one.
  beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    req.body().reserve(4096);
    // A parser handles one message, so each request gets a new one. Beast's default limit for a
    // request body is 1 MiB, hence the larger limit below.
    http::request_parser<http::string_body> parser;
    // Whole files the page read come back this way.
    parser.body_limit(std::uint64_t{1} << 30);
    auto [ec, n] =
        co_await http::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    req = parser.release();
    http::response<http::string_body> res{http::status::ok, req.version()};
    co_await route(req, res);
    res.keep_alive(req.keep_alive());
    // Sets the content length from the body, so it has to follow the route.
    res.prepare_payload();
    auto [wec, m] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (wec || !res.keep_alive()) co_return;
  }
  (void)h;
}

// A free function: a coroutine lambda's captures would die with the lambda.
Task<void> listen(tcp::acceptor* acceptor, Harness* h, Route route) {
  for (;;) {
    auto [ec, s] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    // Closing the acceptor in stop() makes the accept fail, which ends this loop. Sessions already
    // started run on by themselves.
    if (ec) co_return;
    core::spawn(h->executor(), session(std::move(s), h, route), std::string(target), "http");
  }
}

}  // namespace

// Exists only when the program's node is the host; relay() tells by the null pointer that there is
// none.
struct Harness::Program {
  relay::testing::TestRelay relay;
  std::shared_ptr<desktop::App> app;
};

// Builds the host from its parts instead of through the program's own start. The endpoint comes
// first because the invitation names its node id, and the invitation is stored before the state is
// loaded from the registry.
void Harness::start_bridge() {
  auto ex = rt_.executor();
  host_ep_ = core::block_on(ex, loopback().bind(ex), std::chrono::seconds(30));
  const p2p::NodeId node = host_ep_->node_id();
  invite_ = home_->update([&](registry::Registry& r) {
    r.stun = {};
    auto share = r.add_zadud(folder_, "Documents").id;
    return r.create_invite(node, share, "Marie", true, std::nullopt);
  });
  state_ = host::make_state(home_->load());
  rtc::Options options;
  options.local = {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  auto handler =
      std::make_shared<host::Handler>(state_, activity_, rtc::signalling(ex, std::move(options)));
  router_ = p2p::Router::Builder(host_ep_).accept(std::string(host::alpn), handler).spawn();
  // Brings later changes of the registry into `state_`, for as long as the host endpoint is open.
  // revoke() writes to the registry alone and depends on this loop here.
  core::spawn(ex, host::reload_loop(*home_, state_, host::while_open(host_ep_)),
              std::string(target), "registre");
  guest_ep_ = core::block_on(ex, loopback().bind(ex), std::chrono::seconds(30));
}

// The program's node with its registry as the program keeps it: the test relay as its
// instance, no STUN server (nothing outside loopback answers), one share and invitation.
void Harness::start_program() {
  auto ex = rt_.executor();
  program_ = std::make_unique<Program>();
  // Started first: its URL goes into the registry and its certificate into the app's trust.
  program_->relay = relay::testing::TestRelay::start(ex);
  // Taken from the stored key, because the endpoint doesn't exist until start_host runs, and the
  // registry has to be complete by then.
  const p2p::NodeId node = home_->secret_key().public_key();
  invite_ = home_->update([&](registry::Registry& r) {
    r.relays = {program_->relay.url.text};
    r.stun = {};
    auto share = r.add_zadud(folder_, "Documents").id;
    return r.create_invite(node, share, "Marie", true, std::nullopt);
  });
  // Works on the same directory as `home_`, so what the harness writes there is the program's own
  // registry.
  auto app = std::make_shared<desktop::App>(data_ / "home", activity_, ex);
  app->family = family::Family::create(ex, app->dir);
  app->relay_trust = program_->relay.trust;
  program_->app = app;
  rtc::Options options;
  options.local = {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  core::block_on(
      ex,
      desktop::start_host(
          app, [](const std::string&, const proto::Chat&) -> core::Task<bool> { co_return true; },
          std::move(options)),
      std::chrono::seconds(60));
  // start_host can return without a router, so success is tested here before the router is used.
  if (!app->router) throw std::runtime_error("the program's node did not start");
  router_ = app->router;
  host_ep_ = router_->endpoint();

  // The guest gets the test relay and trust in its certificate, which loopback() doesn't set up.
  auto b = p2p::Builder::minimal();
  b.bind_v4({asio::ip::make_address_v4("127.0.0.1"), 0});
  b.relays({program_->relay.url});
  b.trust(program_->relay.trust);
  guest_ep_ = core::block_on(ex, b.bind(ex), std::chrono::seconds(30));
}

// The guest node as a browser guest's own: on 127.0.0.1 with the relay, dialling the node
// the link names through the relays the link lists and the guest's own.
void Harness::start_remote(const Remote& remote) {
  // Link, relay URL and certificate file are checked in this order before anything is bound, so a
  // bad argument fails with its own message and no network traffic.
  auto ex = rt_.executor();
  invite_.ticket = ticket_of_link(remote.link);
  const p2p::RelayUrl relay =
      core::with_context("invalid relay URL", [&] { return p2p::parse_relay_url(remote.relay); });
  std::string pem = core::with_context("cannot read the relay's certificates",
                                       [&] { return read_all(remote.trust); });
  // A readable file of the wrong kind is refused here by name, before it is handed to the TLS
  // trust.
  if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    throw core::Error(fmt::format("no certificate in {}", remote.trust.string()));
  }
  p2p::TlsTrust trust;
  trust.add_pem(std::move(pem));
  host_addr_.node = p2p::NodeId(invite_.ticket.node);
  for (const auto& text : invite_.ticket.relays) {
    host_addr_.relays.push_back(core::with_context("invalid relay URL in the link",
                                                   [&] { return p2p::parse_relay_url(text); }));
  }
  // Adds the guest's own relay unless the link lists it already. A link with relay A and an own
  // relay B gives A, B; with A as its own relay too, the list stays A.
  if (std::find(host_addr_.relays.begin(), host_addr_.relays.end(), relay) ==
      host_addr_.relays.end()) {
    host_addr_.relays.push_back(relay);
  }
  auto b = p2p::Builder::minimal();
  b.bind_v4({asio::ip::make_address_v4("127.0.0.1"), 0});
  b.relays({relay});
  b.trust(std::move(trust));
  guest_ep_ = core::block_on(ex, b.bind(ex), std::chrono::seconds(30));
}

// The order matters: the data directory, then the registry inside it, then the host, whose address
// the guest dials, and the guest last. Both ways to start leave host_ep_, router_, guest_ep_ and
// invite_ set.
Harness::Harness(std::filesystem::path folder, Host host) : folder_(std::move(folder)) {
  auto base = std::filesystem::temp_directory_path() / "lumora-browser-XXXXXX";
  std::string tmpl = base.string();
  // mkdtemp writes the chosen name over the X's, so it needs a string of our own to change.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Set only once the directory exists, since stop() removes whatever this names.
  data_ = tmpl;
  home_.emplace(registry::Home::open(data_ / "home"));
  if (host == Host::program) {
    start_program();
  } else {
    start_bridge();
  }
  host_addr_ = host_ep_->addr();
  start_http();
  new_guest();
}

// Joins a host elsewhere, so folder_, home_ and host_ep_ stay unset. answer_bytes(), revoke() and
// relay() throw logic_error on such a harness.
Harness::Harness(Remote remote) {
  try {
    start_remote(remote);
    // Welcomed first: a page has nothing to do before.
    new_guest();
    start_http();
  } catch (...) {
    // No destructor runs for a half-built harness, and the endpoint must close on `rt_`.
    stop();
    throw;
  }
}

void Harness::start_http() {
  auto ex = rt_.executor();
  http_ = std::make_unique<Http>(ex);
  http_->page = read_all(std::filesystem::path(LUMORA_BROWSER_DIR) / "page.html");
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  http_->acceptor.open(at.protocol());
  http_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  http_->acceptor.bind(at);
  http_->acceptor.listen();
  // The bind asked for port 0; this reads back the port the system chose, for url().
  http_->port = http_->acceptor.local_endpoint().port();
  // Routes added by a test come first, then /offer, then the fixed paths in serve(). The lambda
  // keeps `this`, so the harness has to outlive the listener.
  auto route = [this](http::request<http::string_body>& req,
                      http::response<http::string_body>& res) -> Task<void> {
    int status = 200;
    std::string type = "text/plain";
    std::string out;
    std::string method(req.method_string());
    std::string path(req.target());
    Route extra;
    std::string rest;
    {
      // The handler is copied under the lock and called after it is released, so it may itself
      // call harness methods that take `mu_`.
      std::lock_guard lock(mu_);
      // The first added prefix that matches wins, not the longest. With the prefix "/file/", the
      // path "/file/a.txt" gives the handler "a.txt".
      for (const auto& [prefix, handler] : routes_) {
        if (path.rfind(prefix, 0) == 0) {
          extra = handler;
          rest = path.substr(prefix.size());
          break;
        }
      }
    }
    if (extra) {
      Reply r;
      try {
        // Runs to its end on an executor thread; what it throws becomes a 500 with the error's
        // text.
        r = extra(method, rest, std::move(req.body()));
      } catch (const std::exception& e) {
        r = Reply{500, "text/plain", core::chain(e)};
      }
      status = r.status;
      type = std::move(r.type);
      out = std::move(r.body);
    } else if (method == "POST" && path == "/offer") {
      std::string failure;
      try {
        // Our own reference keeps this guest alive through the call, even if new_guest() or stop()
        // replaces `guest_` meanwhile.
        auto g = guest();
        proto::Request offer{proto::Request::Offer{req.body()}};
        auto ex_ = co_await g->call(std::move(offer));
        if (auto a = ex_.response.get<proto::Response::Answer>()) {
          out = a->sdp;
        } else {
          failure = "unexpected " + proto::to_text(ex_.response);
        }
      } catch (const std::exception& e) {
        failure = core::chain(e);
      }
      if (!failure.empty()) {
        // A refusal, an unexpected response and a broken connection all come to the page as 409,
        // with the reason as the body.
        status = 409;
        out = failure;
      }
    } else {
      serve(method, path, req.body(), status, type, out);
    }
    res.result(static_cast<http::status>(status));
    res.set(http::field::content_type, type);
    res.set(http::field::cache_control, "no-store");
    res.body() = std::move(out);
  };
  core::spawn(ex, listen(&http_->acceptor, this, route), std::string(target), "http listen");
}

Harness::~Harness() {
  stop();
}

// Also called from a constructor that failed, so each member may still be unset. New connections
// end first, then the guest, the router and the guest endpoint, and the data directory goes last,
// when the nodes no longer need it.
void Harness::stop() noexcept {
  auto ex = rt_.executor();
  if (http_) {
    // Posted, so that the acceptor is closed on the executor its accept runs on and not from the
    // caller's thread.
    asio::post(ex, [this] {
      boost::system::error_code ec;
      http_->acceptor.close(ec);
    });
  }
  {
    std::lock_guard lock(mu_);
    guest_.reset();
  }
  // Exceptions end here: the function is noexcept, and a node that is slow to close mustn't keep
  // the directory from being removed.
  try {
    if (router_) core::block_on(ex, router_->shutdown(), std::chrono::seconds(30));
    if (guest_ep_) {
      guest_ep_->close();
      core::block_on(ex, guest_ep_->closed(), std::chrono::seconds(30));
    }
  } catch (const std::exception&) {
  }
  // The GLib thread may still hold closing connections, with their strands on `rt_`.
  webrtc::wait_released(std::chrono::seconds(10));
  if (!data_.empty()) {
    // The overload with an error code doesn't throw, which noexcept requires.
    std::error_code ec;
    std::filesystem::remove_all(data_, ec);
  }
}

// Connects and presents the invitation; any response but a welcome is an error. The old guest is
// replaced only after the new one is welcomed, so a failure leaves it in place, and the lock isn't
// held while waiting for the network.
void Harness::new_guest() {
  auto ex = rt_.executor();
  auto g = core::block_on(ex, guest::Guest::connect(guest_ep_, host_addr_, std::string(host::alpn)),
                          std::chrono::seconds(30));
  auto hello = proto::Request{proto::Request::Hello{invite_.ticket.invite, invite_.ticket.secret}};
  auto answered = core::block_on(ex, g->call(hello), std::chrono::seconds(30));
  auto welcome = answered.response.get<proto::Response::Welcome>();
  if (!welcome) {
    throw std::runtime_error("no welcome but " + proto::to_text(answered.response));
  }
  std::lock_guard lock(mu_);
  welcome_ = *welcome;
  guest_ = std::move(g);
}

proto::Response::Welcome Harness::welcome() const {
  std::lock_guard lock(mu_);
  return welcome_;
}

const relay::testing::TestRelay& Harness::relay() const {
  if (!program_) throw std::logic_error("no test relay without the program's node");
  return program_->relay;
}

// May be called while the server runs. Earlier routes win over later ones, so a more specific
// prefix has to be added first.
void Harness::route(std::string prefix, Route handler) {
  std::lock_guard lock(mu_);
  routes_.emplace_back(std::move(prefix), std::move(handler));
}

std::shared_ptr<guest::Guest> Harness::guest() const {
  std::lock_guard lock(mu_);
  return guest_;
}

// Computes what the host should send for a request by running host::respond directly on the
// folder, with no network between. That gives the bytes to hold against what the page received.
core::Bytes Harness::answer_bytes(const proto::Request& request) {
  if (folder_.empty()) throw std::logic_error("the host's answers are not known here");
  auto ex = rt_.executor();
  auto make = [&]() -> Task<core::Bytes> {
    host::Ctx ctx;
    ctx.root = std::make_shared<const fs::Root>(fs::Root::open(folder_));
    ctx.activity = activity::Activity::create();
    ctx.browse = true;
    ctx.download = true;
    auto [out, in] = core::duplex(co_await asio::this_coro::executor, 1 << 20);
    core::Bytes bytes;
    using namespace asio::experimental::awaitable_operators;
    // Both coroutines get what they use as parameters, which are kept in the coroutine's frame,
    // and not as captures.
    auto writer = [](host::Ctx ctx, proto::Request r,
                     std::shared_ptr<core::PipeEnd> out) -> Task<void> {
      co_await host::respond(ctx, std::move(r), *out);
      // Marks the end of the stream; without it read_to_end would go on waiting.
      co_await out->finish();
    };
    auto reader = [](std::shared_ptr<core::PipeEnd> in, core::Bytes& bytes) -> Task<void> {
      bytes = co_await core::read_to_end(*in, std::size_t{1} << 31);
    };
    // Both run at the same time. One after the other, an answer larger than the pipe holds would
    // leave the writer waiting for a reader that never starts.
    co_await (writer(ctx, request, out) && reader(in, bytes));
    co_return bytes;
  };
  return core::block_on(ex, make(), std::chrono::seconds(60));
}

void Harness::add_case(Case c) {
  std::lock_guard lock(mu_);
  cases_.push_back(std::move(c));
}

// Changes the stored registry only; the running host takes the change up on its own, so it may act
// on it a moment after this returns.
void Harness::revoke() {
  if (!home_) throw std::logic_error("the host's invitations are not kept here");
  home_->update([&](registry::Registry& r) { r.revoke(invite_.invite.id); });
}

std::map<std::string, Harness::Mark> Harness::marks() const {
  std::lock_guard lock(mu_);
  return marks_;
}

// Replaces any earlier hook. It is called on an executor thread, not on the test's.
void Harness::on_mark(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(mu_);
  on_mark_ = std::move(hook);
}

std::string Harness::url() const {
  return "http://127.0.0.1:" + std::to_string(http_->port);
}

// Status and type arrive as 200 and plain text, so a branch sets only what differs. Anything
// unmatched falls through to the 404 at the end.
void Harness::serve(std::string method, std::string path, std::string body, int& status,
                    std::string& type, std::string& out) {
  (void)body;
  if (method == "GET" && path == "/") {
    type = "text/html; charset=utf-8";
    out = http_->page;
    return;
  }
  // Requests are raw bytes, which JSON strings can't carry, hence base64. Note that skip_compare
  // is the opposite of the case's `compare`.
  if (method == "GET" && path == "/cases") {
    nlohmann::json list = nlohmann::json::array();
    std::lock_guard lock(mu_);
    for (const auto& c : cases_) {
      list.push_back({{"name", c.name},
                      {"req", base64(c.request)},
                      {"text", c.text},
                      {"twice", c.twice},
                      {"silent", c.silent},
                      {"skip_compare", !c.compare},
                      {"mark_first", c.mark_first}});
    }
    type = "application/json";
    out = list.dump();
    return;
  }
  constexpr std::string_view expected = "/expected/";
  if (method == "GET" && path.rfind(expected, 0) == 0) {
    // Taken as it stands in the URL, with no percent-decoding, so case names need characters that
    // a URL leaves alone. When two cases share a name, the first added answers.
    auto name = path.substr(expected.size());
    std::lock_guard lock(mu_);
    for (const auto& c : cases_) {
      if (c.name == name) {
        type = "application/octet-stream";
        out.assign(c.expected.begin(), c.expected.end());
        return;
      }
    }
    status = 404;
    return;
  }
  if (method == "POST" && path == "/revoke") {
    revoke();
    return;
  }
  // A mark posted twice keeps the later values. Time and CPU use are taken before the hook runs,
  // so its own work isn't counted in them.
  constexpr std::string_view mark = "/mark/";
  if (method == "POST" && path.rfind(mark, 0) == 0) {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(mu_);
      marks_[path.substr(mark.size())] = Mark{std::chrono::steady_clock::now(), cpu_seconds()};
      hook = on_mark_;
    }
    // Called with the lock released, so it may use marks() or revoke(). The reply goes out after
    // it returns, so a page that awaits the reply waits for the hook too.
    if (hook) hook(path.substr(mark.size()));
    return;
  }
  status = 404;
}

// Runs the scenario in a child process and blocks until it ends. Earlier output lines are free
// text; the result is the last line, read as JSON.
nlohmann::json Harness::browse(const std::string& scenario) {
  std::string cmd = "node '" + (std::filesystem::path(LUMORA_BROWSER_DIR) / "run.mjs").string() +
                    "' '" + url() + "' '" + scenario + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("cannot start node");
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int status = ::pclose(p);
  // Starts at the second last character to skip the final newline. In "log\n{}\n", 7 characters,
  // the search goes back from index 5 to the newline at 3 and leaves "{}\n". Without an earlier
  // newline the whole text is the line.
  auto last = text.find_last_of('\n', text.size() >= 2 ? text.size() - 2 : 0);
  std::string line = last == std::string::npos ? text : text.substr(last + 1);
  try {
    // The JSON alone decides: a run with a nonzero status but a readable last line still returns
    // it. The status is used only in the error text.
    return nlohmann::json::parse(line);
  } catch (const std::exception&) {
    throw std::runtime_error("browser run failed (status " + std::to_string(status) + "): " + text);
  }
}

// The standard fixes the sequence of mt19937, so the same size and seed give the same bytes on
// every run. Any byte value can occur, zeros and newlines included.
std::string pattern(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

}  // namespace lumora::browser
