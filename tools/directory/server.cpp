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

std::uint64_t unix_now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Requests allowed per second with a burst allowance, for one connection.
class Bucket {
 public:
  Bucket(double rate, double burst) : rate_(rate), burst_(burst), tokens_(burst) {}
  bool take() {
    auto now = std::chrono::steady_clock::now();
    std::chrono::duration<double> dt = now - last_;
    last_ = now;
    tokens_ = std::min(burst_, tokens_ + dt.count() * rate_);
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  double rate_;
  double burst_;
  double tokens_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace

class Session;

struct Server::State {
  State(asio::any_io_executor ex, ServerOptions opts, std::shared_ptr<Service> svc)
      : options(std::move(opts)),
        tls(serve::tls_context(options.cert_pem, options.key_pem, "directory")),
        service(std::move(svc)),
        listener(ex, options.listen, "lumora_directory") {}

  ServerOptions options;
  ssl::context tls;
  std::shared_ptr<Service> service;
  serve::Listener listener;
  serve::Sessions<Session> sessions;
};

// One TLS connection: requests read one after another, each answered before the next.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Server::State> server, tcp::socket socket)
      : server_(std::move(server)),
        stream_(beast::tcp_stream(std::move(socket)), server_->tls),
        bucket_(server_->options.rate, server_->options.burst) {}

  asio::any_io_executor executor() { return stream_.get_executor(); }
  Task<void> run(std::uint64_t key);
  void shutdown() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      error_code ec;
      beast::get_lowest_layer(self->stream_).socket().close(ec);
    });
  }

 private:
  // False when the connection must end after this answer.
  Task<bool> serve_one(beast::flat_buffer& buffer);
  Task<void> answer(unsigned status, std::string body, bool json, bool keep_alive,
                    unsigned version);

  std::shared_ptr<Server::State> server_;
  beast::ssl_stream<beast::tcp_stream> stream_;
  Bucket bucket_;
};

Task<void> Session::run(std::uint64_t key) {
  auto self = shared_from_this();
  const auto& opts = server_->options;
  auto& tcp = beast::get_lowest_layer(stream_);
  tcp.expires_after(opts.handshake_timeout);
  auto [ec] = co_await stream_.async_handshake(ssl::stream_base::server, tuple_awaitable);
  if (!ec) {
    beast::flat_buffer buffer;
    while (co_await serve_one(buffer)) {
    }
  }
  server_->sessions.remove(key);
}

Task<bool> Session::serve_one(beast::flat_buffer& buffer) {
  const auto& opts = server_->options;
  auto& tcp = beast::get_lowest_layer(stream_);
  tcp.expires_after(opts.idle_timeout);
  http::request_parser<http::string_body> parser;
  parser.header_limit(max_header);
  parser.body_limit(opts.max_body);
  auto [ec, n] = co_await http::async_read(stream_, buffer, parser, tuple_awaitable);
  (void)n;
  if (ec == http::error::body_limit) {
    co_await answer(400, fmt::format("request body too large (at most {} bytes)", opts.max_body),
                    false, false, parser.get().version());
    co_return false;
  }
  if (ec == http::error::end_of_stream) {
    tcp.expires_after(opts.handshake_timeout);
    co_await stream_.async_shutdown(tuple_awaitable);
    co_return false;
  }
  if (ec) {
    if (ec != beast::error::timeout && ec != asio::error::eof &&
        ec != ssl::error::stream_truncated && ec != asio::error::operation_aborted) {
      logger()->debug("requête illisible : {}", ec.message());
    }
    co_return false;
  }
  auto& req = parser.get();
  if (!bucket_.take()) {
    co_await answer(429, "too many requests, slow down", false, false, req.version());
    co_return false;
  }
  auto reply = server_->service->handle(
      std::string_view(req.method_string()), std::string_view(req.target()),
      std::string_view(req[signature_field]), req.body(), unix_now());
  const bool keep = req.keep_alive();
  co_await answer(reply.status, std::move(reply.body), reply.json(), keep, req.version());
  co_return keep;
}

Task<void> Session::answer(unsigned status, std::string body, bool json, bool keep_alive,
                           unsigned version) {
  http::response<http::string_body> res;
  res.version(version);
  res.result(status);
  res.set(http::field::server, "lumora-directory");
  res.set(http::field::content_type, json ? "application/json" : "text/plain; charset=utf-8");
  res.keep_alive(keep_alive);
  res.body() = std::move(body);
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
  const auto& local = state->listener.local_endpoint();
  logger()->info("annuaire à l'écoute sur {}:{}", local.address().to_string(), local.port());
  auto accept = [](std::shared_ptr<State> st) -> Task<void> {
    co_await st->listener.accept([&st](tcp::socket socket) {
      error_code nec;
      socket.set_option(tcp::no_delay(true), nec);
      auto session = std::make_shared<Session>(st, std::move(socket));
      auto key = st->sessions.add(session);
      if (key == 0) return false;
      core::spawn(session->executor(), session->run(key), "lumora_directory", "session");
      return true;
    });
  };
  core::spawn(ex, accept(state), "lumora_directory", "accept");
  return std::shared_ptr<Server>(new Server(state));
}

Server::~Server() {
  close();
}

asio::ip::tcp::endpoint Server::local_endpoint() const {
  return state_->listener.local_endpoint();
}

std::string Server::url() const {
  return state_->listener.url();
}

void Server::close() {
  auto open = state_->sessions.close();
  if (!open) return;
  state_->listener.close();
  for (auto& s : *open) s->shutdown();
  logger()->info("annuaire arrêté");
}

}  // namespace lumora::directory
