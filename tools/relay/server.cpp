/*
 * Accepts TLS connections and carries relay messages between each socket and the shared Hub. Each
 * Session first performs the TLS and HTTP steps in upgrade(), then registers with the hub and runs
 * a reader and a writer side by side: the reader hands messages to Hub::receive, and the writer
 * drains Hub::next and sleeps on a channel that the hub's waker fills. Only the writer sends relay
 * messages, including the final close. run() owns the teardown, and the hub entry must be closed
 * and the session removed from the front before it returns. Server is a thin handle on State,
 * which the sessions share.
 */
#include "server.hpp"

#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/race.hpp"
#include "serve/listener.hpp"

namespace lumora::relay {
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using core::Task;

namespace {

// Errors come back as the first element of a tuple instead of being thrown, so each co_await below
// has to look at its own error code.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// How long a connection being closed may take to flush its last frames.
constexpr std::chrono::seconds close_grace{5};
// In bytes. A longer request header makes the read in upgrade() fail, and the connection ends
// without an HTTP answer.
constexpr std::size_t max_request_header = 8192;

auto logger() {
  static auto l = core::log::get("lumora_relay");
  return l;
}

// Every connection gets its own random nonce, so a proof made for one challenge does not fit
// another. libsodium must be initialised first, which Server::start does.
p2p::relay::Challenge fresh_challenge() {
  p2p::relay::Challenge c;
  randombytes_buf(c.nonce.data(), c.nonce.size());
  return c;
}

}  // namespace

// Declared early because State holds a Front of sessions while Session itself needs the complete
// State.
class Session;

struct Server::State {
  State(asio::any_io_executor ex, ServerOptions opts)
      : options(std::move(opts)),
        tls(serve::tls_context(options.cert_pem, options.key_pem, "relay")),
        hub(options.limits),
        front(ex, options.listen, "lumora_relay") {}

  // The order of these members matters: tls, hub and front are all built from options, so it has
  // to come first.
  ServerOptions options;
  ssl::context tls;
  Hub hub;
  serve::Front<Session> front;
};

// One TLS connection: an HTTP request, then, when it asks for the upgrade, the relay
// protocol with one reader (this coroutine) and one writer draining the hub's queue.
class Session : public std::enable_shared_from_this<Session> {
 public:
  using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  // server_ is declared before ws_ because the stream is built from the TLS context inside the
  // state.
  Session(std::shared_ptr<Server::State> server, tcp::socket socket)
      : server_(std::move(server)),
        ws_(beast::tcp_stream(std::move(socket)), server_->tls),
        wake_(ws_.get_executor(), 1),
        writer_done_(ws_.get_executor(), 1),
        timer_(ws_.get_executor()) {
    // The address is kept as text now, since the socket can no longer give it once closed. A peer
    // that has already gone is logged as "?".
    error_code ec;
    auto remote = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
    peer_ =
        ec ? std::string("?") : fmt::format("{}:{}", remote.address().to_string(), remote.port());
  }

  asio::any_io_executor executor() { return ws_.get_executor(); }
  Task<void> run(std::uint64_t key);
  // Drops the connection from any thread.
  void shutdown() {
    // Posted so that the socket is touched on its own executor; the captured pointer keeps the
    // session alive until then.
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->drop(); });
  }

 private:
  Task<bool> upgrade();
  Task<void> answer_http(const http::request<http::empty_body>& req);
  // True when the hub asked for the close, false when the connection failed.
  Task<bool> read_loop();
  Task<void> write_loop();
  Task<void> watch_authentication();
  // Closes the TCP socket without any TLS or WebSocket farewell. Pending reads and writes then
  // fail, which is how the loops learn of it. Calling it again does no harm.
  void drop() {
    error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }
  Hub& hub() { return server_->hub; }

  std::shared_ptr<Server::State> server_;
  // The key under which the front lists this session, unrelated to id_, which is the hub's number
  // for it and stays 0 until Hub::open; the hub counts from 1.
  std::uint64_t key_ = 0;
  std::string peer_;
  Ws ws_;
  Hub::ClientId id_ = 0;
  // One slot is enough: the writer empties the hub's queue before it waits, so several wakes may
  // merge into one. It is the concurrent kind because other connections' threads can trigger the
  // waker.
  asio::experimental::concurrent_channel<void(error_code)> wake_;
  asio::experimental::channel<void(error_code)> writer_done_;
  // Serves twice: first as the authentication deadline, then as the limit on the final flush.
  asio::steady_timer timer_;
};

Task<void> Session::run(std::uint64_t key) {
  auto self = shared_from_this();
  key_ = key;
  const bool upgraded = co_await upgrade();
  if (!upgraded) {
    // The hub has not heard of this connection yet, so only the front has to forget it.
    server_->front.sessions.remove(key_);
    co_return;
  }
  std::weak_ptr<Session> weak = self;
  // The hub stores this callback and the session holds the state that contains the hub, so a
  // strong pointer here would form a cycle.
  id_ = hub().open(fresh_challenge(), [weak] {
    if (auto s = weak.lock()) s->wake_.try_send(error_code{});
  });
  logger()->debug("connexion {} ouverte depuis {}", id_, peer_);

  core::spawn(ws_.get_executor(), watch_authentication(), "lumora_relay", "authentication watch");
  core::spawn(ws_.get_executor(), write_loop(), "lumora_relay", "session writer");
  const bool by_hub = co_await read_loop();
  // Ends the authentication watch before the timer is set again for the flush.
  timer_.cancel();
  // A failed connection cannot flush anything: drop the socket so that a writer stuck
  // on a peer that stopped reading gives up too, and its queue with it.
  if (!by_hub) {
    drop();
    hub().close(id_);
  }
  // The writer may be asleep on an empty queue. If a wake is already pending, this one fails and
  // is not needed.
  wake_.try_send(error_code{});
  timer_.expires_after(close_grace);
  auto first = co_await core::first_of(writer_done_.async_receive(tuple_awaitable),
                                       timer_.async_wait(tuple_awaitable));
  // Index 1 is the timer. A writer done after one second skips this; one still blocked after five
  // has its socket closed and is then awaited, so that it no longer uses the hub when the entry
  // goes.
  if (first.index() == 1) {
    drop();
    co_await writer_done_.async_receive(tuple_awaitable);
  }
  // After a failed read this is the second close of the same id, so the hub has to accept an id it
  // already forgot.
  hub().close(id_);
  server_->front.sessions.remove(key_);
  logger()->debug("connexion {} fermée ({})", id_, peer_);
}

Task<bool> Session::upgrade() {
  const auto& opts = server_->options;
  auto& tcp = beast::get_lowest_layer(ws_);
  // Relayed QUIC packets are small and timing-sensitive: Nagle would hold them back.
  error_code nec;
  tcp.socket().set_option(tcp::no_delay(true), nec);
  // One deadline covers the TLS handshake, the request and any plain HTTP answer, since it is not
  // set again between them.
  tcp.expires_after(opts.handshake_timeout);
  auto [ec] = co_await ws_.next_layer().async_handshake(ssl::stream_base::server, tuple_awaitable);
  if (ec) {
    logger()->debug("poignée de main TLS échouée avec {} : {}", peer_, ec.message());
    co_return false;
  }
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(max_request_header);
  auto [rec, n] = co_await http::async_read(ws_.next_layer(), buffer, parser, tuple_awaitable);
  (void)n;
  if (rec) {
    logger()->debug("requête HTTP illisible de {} : {}", peer_, rec.message());
    co_return false;
  }
  auto req = parser.release();
  // The comparison is exact, so the relay path with a query string gets a 404, as does a plain GET
  // of that path.
  if (!websocket::is_upgrade(req) || req.target() != p2p::relay::upgrade_path) {
    co_await answer_http(req);
    co_return false;
  }
  // The WebSocket layer keeps its own timeouts from here on, and the TCP stream's must be off
  // before they take over.
  tcp.expires_never();
  ws_.set_option(websocket::stream_base::timeout{opts.handshake_timeout, opts.idle_timeout, true});
  // No limit here: the read buffer has it (see read_loop).
  ws_.read_message_max(0);
  ws_.auto_fragment(false);
  ws_.binary(true);
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "lumora-relay"); }));
  // The request is passed in because the parser already took it off the stream.
  auto [aec] = co_await ws_.async_accept(req, tuple_awaitable);
  if (aec) {
    logger()->debug("mise à niveau WebSocket échouée avec {} : {}", peer_, aec.message());
    co_return false;
  }
  co_return true;
}

Task<void> Session::answer_http(const http::request<http::empty_body>& req) {
  http::response<http::string_body> res;
  res.version(req.version());
  // One request per connection: the TLS shutdown follows the answer.
  res.keep_alive(false);
  res.set(http::field::server, "lumora-relay");
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  if (req.method() == http::verb::get && req.target() == "/") {
    auto s = hub().stats();
    res.result(http::status::ok);
    res.body() = fmt::format("lumora relay\nconnections: {}\nauthenticated: {}\n", s.connections,
                             s.authenticated);
  } else {
    res.result(http::status::not_found);
    res.body() = "not found\n";
  }
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(ws_.next_layer(), res, tuple_awaitable);
  (void)n;
  if (!ec) co_await ws_.next_layer().async_shutdown(tuple_awaitable);
}

Task<bool> Session::read_loop() {
  // The buffer's own limit bounds a message: it fails the read at once, where the WebSocket
  // layer's limit would first try a closing handshake whose failure hides the cause.
  beast::flat_buffer buffer(p2p::relay::max_message_size);
  for (;;) {
    // Empties the buffer but keeps its storage; without this, successive messages would add up
    // towards the size limit.
    buffer.clear();
    auto [ec, n] = co_await ws_.async_read(buffer, tuple_awaitable);
    if (ec) {
      if (ec == websocket::error::buffer_overflow || ec == websocket::error::message_too_big) {
        hub().oversized(id_);
        logger()->warn("trame trop grande de la connexion {} ({}), fermée", id_, peer_);
      } else {
        logger()->debug("connexion {} interrompue : {}", id_, ec.message());
      }
      co_return false;
    }
    if (!ws_.got_binary()) {
      // Text messages are no part of the protocol; treat them like any malformed frame.
      hub().receive(id_, {});
      co_return true;
    }
    auto data = buffer.cdata();
    // On false the hub has queued a Close, and returning true leaves the socket open for the
    // writer to send it.
    if (!hub().receive(id_, {static_cast<const std::uint8_t*>(data.data()), n})) co_return true;
  }
}

Task<void> Session::write_loop() {
  auto self = shared_from_this();
  std::vector<std::uint8_t> sent;
  for (;;) {
    // Hands the last written buffer back for reuse. After the move `sent` is refilled only by a
    // successful write.
    auto out = hub().next(id_, std::move(sent));
    if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&out)) {
      auto [ec, n] = co_await ws_.async_write(asio::buffer(*bytes), tuple_awaitable);
      (void)n;
      if (ec) break;
      sent = std::move(*bytes);
      continue;
    }
    if (auto* close = std::get_if<Hub::Close>(&out)) {
      websocket::close_reason reason(websocket::close_code::policy_error, close->reason);
      co_await ws_.async_close(reason, tuple_awaitable);
      break;
    }
    // Reached only when the queue was empty. A wake that came after next() returned is still in
    // the channel, so it is not missed.
    auto [ec] = co_await wake_.async_receive(tuple_awaitable);
    if (ec) break;
  }
  // Every way out of the loop ends here, as run() waits for this signal. The slot holds it if
  // run() is not waiting yet.
  writer_done_.try_send(error_code{});
}

Task<void> Session::watch_authentication() {
  auto self = shared_from_this();
  timer_.expires_after(server_->options.auth_timeout);
  auto [ec] = co_await timer_.async_wait(tuple_awaitable);
  // The timer was cancelled or reset: reading is over and run() does the rest.
  if (ec) co_return;
  if (!hub().node_of(id_)) {
    logger()->warn("connexion {} ({}) sans preuve après le délai, fermée", id_, peer_);
    // No close message is sent; the read fails and run() cleans up.
    drop();
  }
}

std::shared_ptr<Server> Server::start(asio::any_io_executor ex, ServerOptions options) {
  // A positive result means the library was already initialised, so only negative values are
  // failures.
  if (sodium_init() < 0) throw core::Error("libsodium could not be initialised");
  auto state = std::make_shared<State>(ex, std::move(options));
  const auto& local = state->front.listener.local_endpoint();
  // The program test searches stderr for this text, so the two must change together.
  logger()->info("relais à l'écoute sur {}:{}", local.address().to_string(), local.port());
  // The pointer to the front shares ownership of the whole state, so whoever holds it keeps the
  // hub and TLS context alive too. The factory holds the state weakly, to avoid a cycle through
  // the front.
  serve::Front<Session>::start(ex, std::shared_ptr<serve::Front<Session>>(state, &state->front),
                               [st = std::weak_ptr<State>(state)](tcp::socket socket) {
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

Stats Server::stats() const {
  return state_->hub.stats();
}

void Server::close() {
  // An explicit close() is followed by the destructor's; the message depends on what the front
  // reports.
  if (state_->front.close()) logger()->info("relais arrêté");
}

}  // namespace lumora::relay
