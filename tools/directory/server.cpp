/*
 * Serves the directory over HTTPS: Server::start sets up the listener, and an accepted socket
 * becomes a Session that does the TLS handshake, then reads, checks and answers one request at a
 * time. A request passes through the service in a fixed order: admit by caller address, check,
 * then answer on a blocking thread. Sessions share one Server::State with the options, TLS context
 * and service, and hold it by shared pointer. Network errors come back as values, so a failed read
 * ends the session's loop without an exception.
 */
#include "server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <fmt/format.h>

#include <algorithm>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "serve/listener.hpp"

namespace lumora::directory {
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using core::Task;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t max_header = 8192;
constexpr std::string_view signature_field = "x-lumora-signature";

auto logger() {
  static auto l = core::log::get("lumora_directory");
  return l;
}

// The caller a request budget belongs to: its address, an IPv6 one by its /64, which one
// subscriber commonly holds whole.
std::string caller_of(const asio::ip::address& a) {
  // Zeroing bytes 8 to 15 gives hosts that differ only there one budget. IPv4-mapped addresses are
  // kept out because their first 8 bytes are all zero: they would all share a single /64.
  if (a.is_v6() && !a.to_v6().is_v4_mapped()) {
    auto b = a.to_v6().to_bytes();
    std::fill(b.begin() + 8, b.end(), 0);
    return asio::ip::address_v6(b).to_string() + "/64";
  }
  // A mapped address is turned back into plain IPv4, so a client has the same budget whichever
  // form the socket reports.
  return a.is_v6() ? asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string()
                   : a.to_string();
}

std::uint64_t unix_now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // A clock set before 1970 gives 0; the bare cast would wrap to a huge time.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// The answer to a checked request. The database may wait for its disk or its lock: never
// on the network threads.
Task<Reply> answered(std::shared_ptr<Service> service, std::variant<Reply, Checked> checked) {
  // A refusal is already a complete reply and never takes up a blocking thread.
  if (auto* refused = std::get_if<Reply>(&checked)) co_return std::move(*refused);
  auto c = std::make_shared<Checked>(std::move(std::get<Checked>(checked)));
  // The job owns both the service and the checked request, so neither depends on the session while
  // it runs.
  auto job = [service = std::move(service), c = std::move(c)] { return service->answer(*c); };
  auto reply = co_await core::blocking(std::move(job));
  co_return reply;
}

}  // namespace

class Session;

// Member order matters: `tls` and `front` are built from `options`, which must therefore be
// declared first.
struct Server::State {
  State(asio::any_io_executor ex, ServerOptions opts, std::shared_ptr<Service> svc)
      : options(std::move(opts)),
        tls(serve::tls_context(options.cert_pem, options.key_pem, "directory")),
        service(std::move(svc)),
        front(ex, options.listen, "lumora_directory") {
    auto local = front.listener.local_endpoint();
    auto a = local.address();
    // Without --host, the name comes from the listener's own endpoint, not from options.listen. An
    // IPv6 address gets brackets so that its colons stay apart from the port's.
    host = signed_host(options.host.empty()
                           ? fmt::format("{}:{}",
                                         a.is_v6() ? "[" + a.to_string() + "]" : a.to_string(),
                                         local.port())
                           : options.host);
  }

  ServerOptions options;
  ssl::context tls;
  std::shared_ptr<Service> service;
  serve::Front<Session> front;
  std::string host;
};

// One TLS connection: requests read one after another, each answered before the next.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // `server_` is declared before `stream_` because the stream is built on its TLS context, which
  // must also outlive it. If the peer has already gone, remote_endpoint fails and `caller_` stays
  // empty.
  Session(std::shared_ptr<Server::State> server, tcp::socket socket)
      : server_(std::move(server)), stream_(beast::tcp_stream(std::move(socket)), server_->tls) {
    error_code ec;
    auto remote = beast::get_lowest_layer(stream_).socket().remote_endpoint(ec);
    if (!ec) caller_ = caller_of(remote.address());
  }

  asio::any_io_executor executor() { return stream_.get_executor(); }
  Task<void> run(std::uint64_t key);
  void shutdown() {
    // Closing is posted to the stream's executor because the socket must not be touched from two
    // threads at once. Pending reads or writes then finish with an error, which lets run() end;
    // `self` holds the session until then.
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      error_code ec;
      beast::get_lowest_layer(self->stream_).socket().close(ec);
    });
  }

 private:
  // False when the connection must end after this answer.
  Task<bool> serve_one(beast::flat_buffer& buffer);
  Task<void> answer(unsigned status, std::string body, bool keep_alive, unsigned version);
  // Not a coroutine itself: the body is built from the two views before answer() starts, so they
  // need not outlive this call.
  Task<void> refuse(unsigned status, std::string_view code, std::string_view text,
                    unsigned version) {
    return answer(status, refusal_body(code, text), false, version);
  }

  std::shared_ptr<Server::State> server_;
  beast::ssl_stream<beast::tcp_stream> stream_;
  std::string caller_;
};

Task<void> Session::run(std::uint64_t key) {
  // Holds the session across suspensions, up to its removal from the front's table, which follows
  // a failed handshake as well as a finished loop.
  auto self = shared_from_this();
  const auto& opts = server_->options;
  auto& tcp = beast::get_lowest_layer(stream_);
  tcp.expires_after(opts.handshake_timeout);
  auto [ec] = co_await stream_.async_handshake(ssl::stream_base::server, tuple_awaitable);
  if (!ec) {
    // Shared by all requests of the connection: a read may bring in the start of the next request,
    // which a fresh buffer would lose.
    beast::flat_buffer buffer;
    while (co_await serve_one(buffer)) {
    }
  }
  server_->front.sessions.remove(key);
}

Task<bool> Session::serve_one(beast::flat_buffer& buffer) {
  const auto& opts = server_->options;
  auto& tcp = beast::get_lowest_layer(stream_);
  // One deadline covers both the wait for a request and reading all of it. It is not renewed
  // before a normal answer is written, so that write falls under it too.
  tcp.expires_after(opts.idle_timeout);
  http::request_parser<http::string_body> parser;
  parser.header_limit(max_header);
  parser.body_limit(opts.max_body);
  auto [ec, n] = co_await http::async_read(stream_, buffer, parser, tuple_awaitable);
  (void)n;
  // The header has been parsed by now, so its HTTP version can be echoed. The connection ends
  // because the unread rest of the body would be taken for the next request.
  if (ec == http::error::body_limit) {
    co_await refuse(400, refusal::invalid,
                    fmt::format("request body too large (at most {} bytes)", opts.max_body),
                    parser.get().version());
    co_return false;
  }
  // The header is incomplete here, so its version cannot be relied on and the answer goes out as
  // HTTP/1.1.
  if (ec == http::error::header_limit) {
    co_await refuse(431, refusal::invalid,
                    fmt::format("request header too large (at most {} bytes)", max_header), 11);
    co_return false;
  }
  // The peer finished cleanly between requests; the TLS shutdown gets a deadline of its own.
  if (ec == http::error::end_of_stream) {
    tcp.expires_after(opts.handshake_timeout);
    co_await stream_.async_shutdown(tuple_awaitable);
    co_return false;
  }
  if (ec) {
    // Timeouts, disconnects and our own shutdown() are ordinary endings and are not logged.
    if (ec != beast::error::timeout && ec != asio::error::eof &&
        ec != ssl::error::stream_truncated && ec != asio::error::operation_aborted) {
      logger()->debug("requête illisible : {}", ec.message());
    }
    co_return false;
  }
  auto req = parser.release();
  // Charged before check(), so a caller over its budget costs no checking.
  if (!server_->service->admit(caller_)) {
    co_await refuse(429, refusal::too_many, "too many requests, slow down", req.version());
    co_return false;
  }
  // `host` is the server's own signed name, not the request's Host header. The views point into
  // `req`, which lives until this coroutine returns.
  auto checked = server_->service->check({.method = std::string_view(req.method_string()),
                                          .target = std::string_view(req.target()),
                                          .host = server_->host,
                                          .signature = std::string_view(req[signature_field]),
                                          .body = req.body(),
                                          .now = unix_now()});
  auto reply = co_await answered(server_->service, std::move(checked));
  const bool keep = req.keep_alive();
  co_await answer(reply.status, std::move(reply.body), keep, req.version());
  co_return keep;
}

Task<void> Session::answer(unsigned status, std::string body, bool keep_alive, unsigned version) {
  http::response<http::string_body> res;
  res.version(version);
  res.result(status);
  res.set(http::field::server, "lumora-directory");
  res.set(http::field::content_type, "application/json");
  res.keep_alive(keep_alive);
  res.body() = std::move(body);
  // Sets Content-Length from the body, so it must come after the body is assigned.
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(stream_, res, tuple_awaitable);
  (void)n;
  if (!ec && !keep_alive) {
    beast::get_lowest_layer(stream_).expires_after(server_->options.handshake_timeout);
    co_await stream_.async_shutdown(tuple_awaitable);
  }
}

std::shared_ptr<Server> Server::start(asio::any_io_executor ex, ServerOptions options,
                                      std::shared_ptr<Service> service) {
  auto state = std::make_shared<State>(ex, std::move(options), std::move(service));
  const auto& local = state->front.listener.local_endpoint();
  logger()->info("annuaire à l'écoute sur {}:{} pour {}", local.address().to_string(), local.port(),
                 state->host);
  // The aliasing pointer refers to `front` but owns the whole State. The accept callback holds
  // only a weak pointer, so it does not itself keep the State alive.
  serve::Front<Session>::start(ex, std::shared_ptr<serve::Front<Session>>(state, &state->front),
                               [st = std::weak_ptr<State>(state)](tcp::socket socket) {
                                 error_code nec;
                                 socket.set_option(tcp::no_delay(true), nec);
                                 return std::make_shared<Session>(st.lock(), std::move(socket));
                               });
  return std::shared_ptr<Server>(new Server(state));
}

Server::~Server() {
  close();
}

asio::ip::tcp::endpoint Server::local_endpoint() const {
  return state_->front.listener.local_endpoint();
}

std::string Server::url() const {
  return state_->front.listener.url();
}

void Server::close() {
  // Also reached from the destructor after an explicit close(); the message is logged only when
  // front.close() returns true.
  if (state_->front.close()) logger()->info("annuaire arrêté");
}

}  // namespace lumora::directory
