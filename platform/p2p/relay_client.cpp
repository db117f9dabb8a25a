/*
 * Keeps one WebSocket over TLS open to a relay and carries datagrams for other nodes through it,
 * connecting again with a growing delay until the client is closed. A loop on the client's strand
 * resolves, connects, proves the node's key and then runs a reader and a writer side by side; when
 * either ends, both end before the next attempt. Callers on other threads touch only what the
 * mutex guards: they queue datagrams in an outbox and signal the writer, which turns them into
 * batches. Received frames go straight from the reader to the registered handlers, called on the
 * strand without the mutex.
 */
#include "p2p/relay_client.hpp"

#include <openssl/ssl.h>
#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/race.hpp"
#include "core/text.hpp"
#include "p2p/relay_frame.hpp"
#include "p2p/relay_outbox.hpp"

namespace lumora::p2p {
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace frame = relay;
using boost::system::error_code;
using core::Task;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Errors come back as values, not exceptions, so that each step can say in its message what
// failed.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
using Signal = asio::experimental::concurrent_channel<void(error_code)>;
using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
// A client's messages are masked through a buffer of this size, one TLS write each: a
// full batch then goes out in one.
constexpr std::size_t mask_buffer_size = 64 * 1024;

auto logger() {
  static auto l = core::log::get("lumora_p2p::relay");
  return l;
}

// The extra certificates add to the system's trust store and do not replace it. This runs in the
// constructor of `Impl`, so a bad PEM makes `start` throw instead of failing later in the
// background.
ssl::context make_tls(const TlsTrust& trust) {
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                  ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  ctx.set_default_verify_paths();
  for (const auto& pem : trust.extra_pem) {
    error_code ec;
    ctx.add_certificate_authority(asio::buffer(pem), ec);
    if (ec) throw core::Error("invalid trusted certificate: " + ec.message());
  }
  ctx.set_verify_mode(ssl::verify_peer);
  return ctx;
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// An IPv6 host gets brackets and the https default port is left out: `::1` with port 8443 gives
// `[::1]:8443`, with port 443 just `[::1]`.
std::string host_header(const RelayUrl& url) {
  auto host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (url.port == 443) return host;
  return fmt::format("{}:{}", host, url.port);
}

// Trailing slashes go first, so that joining does not double them: a path of `/a/` contributes
// `/a`, and `/` contributes nothing.
std::string upgrade_target(const RelayUrl& url) {
  std::string base = url.path;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(frame::upgrade_path);
}

// A view, not a copy: it holds only until the buffer is cleared or read into again.
std::span<const std::uint8_t> bytes_of(const beast::flat_buffer& b) {
  auto d = b.cdata();
  return {static_cast<const std::uint8_t*>(d.data()), d.size()};
}

core::Error failure(std::string_view what, const error_code& ec) {
  return core::Error(fmt::format("{}: {}", what, ec.message()));
}

}  // namespace

// State falls into two groups. `current`, `backoff` and everything in `Conn` belong to the strand;
// the outbox, the handlers, the flags, the waiters and the counters belong to `mu`, which is never
// held across a `co_await` or a handler call. `url` and `key` do not change after construction and
// need neither. `strand` is declared first because `wake` and `backoff` are built on it.
struct RelayClient::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor ex, RelayUrl u, SecretKey k, TlsTrust trust, Options o)
      : strand(asio::make_strand(ex)),
        url(std::move(u)),
        key(std::move(k)),
        tls(make_tls(trust)),
        options(o),
        wake(strand, 1),
        backoff(strand),
        outbox(frame::FrameType::send_batch, o.queue_frames, o.queue_bytes) {}

  // One connection's life, shared by its reader and writer.
  struct Conn {
    explicit Conn(Impl& impl)
        : ws(impl.strand, impl.tls), writer_done(impl.strand, 1), watchdog(impl.strand) {}
    Ws ws;
    // Room for one signal, so the writer can report its end before the reader starts to wait for
    // it.
    asio::experimental::channel<void(error_code)> writer_done;
    asio::steady_timer watchdog;
    // Set before the socket closes and never reset: the writer's loop stops on it, and the
    // handshake steps use it to tell a deliberate drop from a network error.
    bool ending = false;
    // Only the latest nonce is kept: if pings 7 and 9 arrive during one long write, only 9 is
    // answered.
    std::optional<std::uint64_t> pong_due;
    // Starts at the connection's creation, so the first ping falls due one keepalive later, not at
    // once.
    Clock::time_point last_ping = Clock::now();
    // Cuts the TCP socket without a TLS or WebSocket goodbye, which makes pending reads and writes
    // finish with an error. Calling it again does no harm.
    void drop() {
      ending = true;
      error_code ec;
      beast::get_lowest_layer(ws).socket().close(ec);
    }
  };

  Task<void> run();
  Task<void> connect_once(bool& accepted);
  Task<void> open(Conn& c);
  Task<void> authenticate(Conn& c);
  Task<void> read_loop(std::shared_ptr<Conn> c);
  Task<void> write_loop(std::shared_ptr<Conn> c);
  Task<void> write_frames(std::shared_ptr<Conn> c);
  Task<void> watch_handshake(std::shared_ptr<Conn> c);
  std::optional<Bytes> next_frame(Bytes sent);
  // Hands `count` datagrams to the receiver through `each`, then ends the burst.
  template <class F>
  void deliver(std::size_t count, F each);
  void set_connected(bool up);
  void close();

  asio::strand<asio::any_io_executor> strand;
  RelayUrl url;
  SecretKey key;
  ssl::context tls;
  Options options;
  // Holds one signal: further ones merge into it, and one sent while the writer is busy waits for
  // it. It carries no data, so the writer looks at all its sources after each wake-up, and a
  // leftover from an earlier connection costs one extra round. Being a concurrent channel, it can
  // be signalled from callers' threads.
  Signal wake;
  asio::steady_timer backoff;
  std::shared_ptr<Conn> current;  // strand only

  mutable std::mutex mu;
  frame::Outbox outbox;
  std::shared_ptr<const Receiver> receiver;
  std::shared_ptr<const PeerGone> peer_gone;
  std::shared_ptr<const std::function<void()>> burst_end;
  bool up = false;
  bool closed = false;
  // Weak, so that a `connected()` call that was given up leaves only an expired entry behind.
  std::vector<std::weak_ptr<Signal>> waiters;
  Stats stats;
};

Task<void> RelayClient::Impl::run() {
  // Keeps the object alive while the loop runs, even after the `RelayClient` is gone.
  auto self = shared_from_this();
  auto delay = options.backoff_min;
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (closed) break;
    }
    bool accepted = false;
    std::exception_ptr error;
    try {
      co_await connect_once(accepted);
    } catch (...) {
      error = std::current_exception();
    }
    set_connected(false);
    {
      // From this check to the start of the wait below the strand is not given up. A `close()`
      // that comes after the check therefore has its cancel run once the wait has begun, and
      // cannot miss it.
      std::lock_guard lock(mu);
      if (closed) break;
    }
    // Only a connection the relay accepted resets the delay; a refusal or a failed handshake lets
    // it grow. With a delay of 1000 the wait is 500 plus a random 0 to 500, and the next delay is
    // 2000 unless the maximum is lower.
    if (accepted) delay = options.backoff_min;
    // Spread the retries of many clients after a relay restart.
    auto wait = delay / 2 + std::chrono::milliseconds(randombytes_uniform(
                                static_cast<std::uint32_t>(delay.count() / 2 + 1)));
    logger()->warn("relais {} : connexion {} : {} ; nouvel essai dans {} ms", url.text,
                   accepted ? "perdue" : "échouée",
                   error ? core::chain(error) : std::string("fermée par le serveur"), wait.count());
    backoff.expires_after(wait);
    // The result does not matter: whether the time ran out or `close()` cancelled it, the check at
    // the loop's head decides.
    co_await backoff.async_wait(tuple_awaitable);
    delay = std::min(delay * 2, options.backoff_max);
  }
  logger()->debug("relais {} : client fermé", url.text);
}

Task<void> RelayClient::Impl::connect_once(bool& accepted) {
  auto c = std::make_shared<Conn>(*this);
  current = c;
  // Runs on failed handshakes too. Without the cancel, the watchdog's coroutine would keep the
  // dead connection in memory until the deadline.
  struct Forget {
    Impl& impl;
    std::shared_ptr<Conn> c;
    ~Forget() {
      c->watchdog.cancel();
      if (impl.current == c) impl.current.reset();
    }
  } forget{*this, c};
  core::spawn(strand, watch_handshake(c), "lumora_p2p::relay", "relay handshake watchdog");
  co_await open(*c);
  co_await authenticate(*c);
  accepted = true;
  // From here on the deadline must not fire, or it would cut a working connection.
  c->watchdog.cancel();
  set_connected(true);
  core::spawn(strand, write_loop(c), "lumora_p2p::relay", "relay writer");
  std::exception_ptr error;
  try {
    co_await read_loop(c);
  } catch (...) {
    error = std::current_exception();
  }
  // The order matters: `drop` sets `ending`, the signal then gets an idle writer to see it, and
  // only then is its end awaited. Returning earlier would let the next connection's writer share
  // the outbox and `wake` with this one.
  c->drop();
  wake.try_send(error_code{});
  co_await c->writer_done.async_receive(tuple_awaitable);
  if (error) std::rethrow_exception(error);
}

// The handshake has one deadline for all its steps; after it the WebSocket's own idle
// time-out and our pings take over.
Task<void> RelayClient::Impl::watch_handshake(std::shared_ptr<Conn> c) {
  c->watchdog.expires_after(options.connect_timeout);
  auto [ec] = co_await c->watchdog.async_wait(tuple_awaitable);
  if (!ec) c->drop();
}

Task<void> RelayClient::Impl::open(Conn& c) {
  if (url.scheme != "https") throw core::Error("relay URL must use https: " + url.text);
  tcp::resolver resolver(strand);
  auto [rec, endpoints] =
      co_await resolver.async_resolve(url.host, std::to_string(url.port), tuple_awaitable);
  if (rec) throw failure("cannot resolve " + url.host, rec);
  // Closing drops the socket, but a resolver already under way would not notice.
  if (c.ending) throw core::Error("closed");
  auto& tcp_layer = beast::get_lowest_layer(c.ws);
  auto [cec, ep] = co_await tcp_layer.async_connect(endpoints, tuple_awaitable);
  (void)ep;
  // While the handshake runs, only the deadline and `close()` set `ending`. After a `close()`
  // nothing is logged, so a time-out in the log means that the deadline passed.
  if (cec) throw failure("cannot connect", c.ending ? beast::error::timeout : cec);
  tcp_layer.socket().set_option(tcp::no_delay(true));

  auto& tls_stream = c.ws.next_layer();
  // The TLS server name extension has no room for IP addresses, so it is left out for them.
  if (!is_ip_literal(url.host) &&
      !SSL_set_tlsext_host_name(tls_stream.native_handle(), url.host.c_str())) {
    throw core::Error("cannot set the TLS server name");
  }
  // `verify_peer` alone checks only the certificate's chain; this also ties the certificate to the
  // host we asked for.
  tls_stream.set_verify_callback(ssl::host_name_verification(url.host));
  auto [hec] = co_await tls_stream.async_handshake(ssl::stream_base::client, tuple_awaitable);
  if (hec) throw failure("TLS handshake failed", c.ending ? beast::error::timeout : hec);

  // Three pings unanswered: the relay (or the path to it) is gone.
  c.ws.set_option(
      websocket::stream_base::timeout{options.connect_timeout, options.keepalive * 3, false});
  // A longer message makes the read fail, which ends the connection.
  c.ws.read_message_max(frame::max_message_size);
  c.ws.write_buffer_bytes(mask_buffer_size);
  // Each message goes out as a single WebSocket frame.
  c.ws.auto_fragment(false);
  c.ws.binary(true);
  c.ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "lumora"); }));
  auto [wec] =
      co_await c.ws.async_handshake(host_header(url), upgrade_target(url), tuple_awaitable);
  if (wec) throw failure("WebSocket upgrade failed", c.ending ? beast::error::timeout : wec);
}

// The relay speaks first: its challenge, our proof made with the node key, then its verdict. A
// refusal is an error like any other to `run`, which tries again after the usual delay.
Task<void> RelayClient::Impl::authenticate(Conn& c) {
  beast::flat_buffer buffer;
  auto [ec, n] = co_await c.ws.async_read(buffer, tuple_awaitable);
  (void)n;
  if (ec) throw failure("no challenge from the relay", c.ending ? beast::error::timeout : ec);
  auto first = frame::decode(bytes_of(buffer));
  auto* challenge = std::get_if<frame::Challenge>(&first);
  if (!challenge) {
    throw core::Error(
        fmt::format("relay sent {} before its challenge", frame::name(frame::type_of(first))),
        core::ErrorKind::invalid_data);
  }
  auto proof = frame::encode(frame::make_proof(key, *challenge));
  auto [wec, wn] = co_await c.ws.async_write(asio::buffer(proof), tuple_awaitable);
  (void)wn;
  if (wec) throw failure("cannot send the proof", wec);

  buffer.clear();
  auto [aec, an] = co_await c.ws.async_read(buffer, tuple_awaitable);
  (void)an;
  if (aec) throw failure("no answer to the proof", c.ending ? beast::error::timeout : aec);
  auto answer = frame::decode(bytes_of(buffer));
  if (auto* refused = std::get_if<frame::Refused>(&answer)) {
    // The reason is the relay's own text and ends up in our log, hence the escaping.
    throw core::Error("relay refused this node: " + core::escape_control(refused->reason),
                      core::ErrorKind::permission_denied);
  }
  if (!std::holds_alternative<frame::Accepted>(answer)) {
    throw core::Error(
        fmt::format("relay answered the proof with {}", frame::name(frame::type_of(answer))),
        core::ErrorKind::invalid_data);
  }
  logger()->info("relais {} : connecté en tant que {}", url.text, key.public_key().short_id());
}

// Ends only by an exception, be it a read error, a frame that does not belong here or one thrown
// by a handler; `run` then reconnects.
Task<void> RelayClient::Impl::read_loop(std::shared_ptr<Conn> c) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await c->ws.async_read(buffer, tuple_awaitable);
    (void)n;
    if (ec) {
      if (ec == websocket::error::closed) {
        auto reason = c->ws.reason();
        throw core::Error(
            "closed by the relay: " +
            core::escape_control(std::string_view(reason.reason.data(), reason.reason.size())));
      }
      throw failure("connection to the relay lost", ec);
    }
    auto f = frame::decode(bytes_of(buffer));
    if (auto* batch = std::get_if<frame::RecvBatch>(&f)) {
      deliver(batch->entries.size(), [&](const Receiver& r) {
        for (const auto& entry : batch->entries) r(entry.node, entry.datagram);
      });
    } else if (auto* recv = std::get_if<frame::RecvDatagram>(&f)) {
      deliver(1, [&](const Receiver& r) { r(recv->from, recv->datagram); });
    } else if (auto* gone = std::get_if<frame::PeerGone>(&f)) {
      std::shared_ptr<const PeerGone> g;
      {
        std::lock_guard lock(mu);
        g = peer_gone;
      }
      if (g) (*g)(gone->node);
    } else if (auto* ping = std::get_if<frame::Ping>(&f)) {
      // Left to the writer, because a WebSocket stream allows only one write at a time and all
      // writes after the handshake are made there.
      c->pong_due = ping->nonce;
      wake.try_send(error_code{});
    } else if (!std::holds_alternative<frame::Pong>(f)) {
      // A pong needs no handling: its arrival alone restarts the stream's idle time-out.
      throw core::Error(
          fmt::format("unexpected {} frame from the relay", frame::name(frame::type_of(f))),
          core::ErrorKind::invalid_data);
    }
  }
}

template <class F>
void RelayClient::Impl::deliver(std::size_t count, F each) {
  // The handlers are copied under the lock and called without it, so a handler may call `send` or
  // replace itself without deadlock. Without a receiver the datagrams are discarded uncounted, and
  // the end of the burst is not reported.
  std::shared_ptr<const Receiver> r;
  std::shared_ptr<const std::function<void()>> end;
  {
    std::lock_guard lock(mu);
    r = receiver;
    end = burst_end;
    if (r) stats.received += count;
  }
  if (!r) return;
  each(*r);
  if (end) (*end)();
}

std::optional<Bytes> RelayClient::Impl::next_frame(Bytes sent) {
  std::lock_guard lock(mu);
  auto m = outbox.pop(std::move(sent));
  if (!m) return std::nullopt;
  // Counted on leaving the queue: a batch whose write then fails still counts as sent.
  stats.sent += m->datagrams;
  return std::move(m->bytes);
}

Task<void> RelayClient::Impl::write_loop(std::shared_ptr<Conn> c) {
  // The reader waits for this writer's end, also when it ends by an exception. Not from a
  // guard: a frame destroyed with its context (the runtime shutting down) must not touch
  // the channel, whose waiting reader may be gone already.
  std::exception_ptr error;
  try {
    co_await write_frames(c);
  } catch (...) {
    error = std::current_exception();
  }
  // If the writer ended first, this makes the reader's pending read fail, so that both come to an
  // end.
  c->drop();
  c->writer_done.try_send(error_code{});
  if (error) std::rethrow_exception(error);
}

Task<void> RelayClient::Impl::write_frames(std::shared_ptr<Conn> c) {
  asio::steady_timer tick(strand);
  Bytes sent;
  while (!c->ending) {
    std::optional<Bytes> out;
    auto now = Clock::now();
    // Checked again before every write, pong first, then ping, then data, so a long queue holds
    // the first two up by no more than the write under way.
    if (c->pong_due) {
      out = frame::encode(frame::Pong{*std::exchange(c->pong_due, std::nullopt)});
    } else if (now - c->last_ping >= options.keepalive) {
      c->last_ping = now;
      out = frame::encode(frame::Ping{randombytes_random()});
    } else {
      out = next_frame(std::move(sent));
    }
    if (out) {
      auto [ec, n] = co_await c->ws.async_write(asio::buffer(*out), tuple_awaitable);
      (void)n;
      // The frame in hand is lost, but what is still in the outbox waits for the next connection.
      if (ec) break;
      // The written buffer goes back to the outbox with the next call, so its memory can be used
      // again.
      sent = std::move(*out);
      continue;
    }
    tick.expires_at(c->last_ping + options.keepalive);
    co_await core::first_of(wake.async_receive(tuple_awaitable), tick.async_wait(tuple_awaitable));
  }
}

void RelayClient::Impl::set_connected(bool now_up) {
  std::vector<std::weak_ptr<Signal>> ready;
  {
    std::lock_guard lock(mu);
    up = now_up;
    if (now_up) {
      ++stats.connects;
      ready.swap(waiters);
    }
  }
  // Signalled after the lock is released, because a woken waiter takes the same lock.
  for (auto& weak : ready) {
    if (auto w = weak.lock()) w->try_send(error_code{});
  }
}

// Only the first call does anything. It returns before the connection is down: the socket and
// timers belong to the strand, so the rest is posted there, and handlers may still be called until
// that has run.
void RelayClient::Impl::close() {
  std::vector<std::weak_ptr<Signal>> ready;
  {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    up = false;
    outbox.clear();
    ready.swap(waiters);
  }
  for (auto& weak : ready) {
    if (auto w = weak.lock()) w->try_send(error_code{});
  }
  asio::post(strand, [self = shared_from_this()] {
    if (self->current) self->current->drop();
    self->backoff.cancel();
    self->wake.try_send(error_code{});
  });
}

std::shared_ptr<RelayClient> RelayClient::start(asio::any_io_executor ex, RelayUrl url,
                                                SecretKey key, TlsTrust trust) {
  return start(std::move(ex), std::move(url), std::move(key), std::move(trust), Options{});
}

// Throws for a wrong scheme or a bad certificate. Network failures never surface here, since
// connecting happens in the background and is retried.
std::shared_ptr<RelayClient> RelayClient::start(asio::any_io_executor ex, RelayUrl url,
                                                SecretKey key, TlsTrust trust, Options options) {
  if (url.scheme != "https") throw core::Error("relay URL must use https: " + url.text);
  if (sodium_init() < 0) throw core::Error("libsodium could not be initialised");
  auto impl = std::make_shared<Impl>(std::move(ex), std::move(url), std::move(key),
                                     std::move(trust), options);
  core::spawn(impl->strand, impl->run(), "lumora_p2p::relay", "relay client");
  return std::shared_ptr<RelayClient>(new RelayClient(impl));
}

RelayClient::~RelayClient() {
  impl_->close();
}

namespace {

void check_size(std::size_t size) {
  if (size > frame::max_datagram_size) {
    throw core::Error(fmt::format("relay datagram too large: {} bytes, at most {}", size,
                                  frame::max_datagram_size),
                      core::ErrorKind::invalid_data);
  }
}

}  // namespace

// True means queued, not delivered: datagrams are also taken while the relay is unreachable. One
// that is too large throws, an empty one returns false uncounted, and one refused by the outbox or
// after `close()` counts as dropped.
bool RelayClient::send(const NodeId& to, std::span<const std::uint8_t> datagram) {
  check_size(datagram.size());
  if (datagram.empty()) return false;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed || !impl_->outbox.push_datagram(to, datagram)) {
      ++impl_->stats.dropped;
      return false;
    }
  }
  impl_->wake.try_send(error_code{});
  return true;
}

std::size_t RelayClient::send_segments(const NodeId& to, std::span<const std::uint8_t> data,
                                       std::size_t segment_size) {
  if (data.empty()) return 0;
  if (segment_size == 0) segment_size = data.size();
  // No piece is longer than this, so one check covers them all. 2500 bytes in segments of 1000
  // become 1000, 1000 and 500.
  check_size(std::min(segment_size, data.size()));
  std::size_t queued = 0;
  {
    // One lock for the whole run keeps other senders' datagrams from getting in between. A refused
    // piece does not stop the loop, so the returned count does not tell which pieces were queued.
    std::lock_guard lock(impl_->mu);
    for (std::size_t off = 0; off < data.size(); off += segment_size) {
      auto piece = data.subspan(off, std::min(segment_size, data.size() - off));
      if (!impl_->closed && impl_->outbox.push_datagram(to, piece)) {
        ++queued;
      } else {
        ++impl_->stats.dropped;
      }
    }
  }
  if (queued > 0) impl_->wake.try_send(error_code{});
  return queued;
}

// An empty function removes the receiver. A delivery under way works on its own copy, so the old
// handler may still be running when this returns, and what it refers to must live on until then.
void RelayClient::on_receive(Receiver receiver) {
  auto r = receiver ? std::make_shared<const Receiver>(std::move(receiver)) : nullptr;
  std::lock_guard lock(impl_->mu);
  impl_->receiver = std::move(r);
}

void RelayClient::on_peer_gone(PeerGone handler) {
  auto g = handler ? std::make_shared<const PeerGone>(std::move(handler)) : nullptr;
  std::lock_guard lock(impl_->mu);
  impl_->peer_gone = std::move(g);
}

void RelayClient::on_burst_end(std::function<void()> handler) {
  auto e = handler ? std::make_shared<const std::function<void()>>(std::move(handler)) : nullptr;
  std::lock_guard lock(impl_->mu);
  impl_->burst_end = std::move(e);
}

Task<void> RelayClient::connected() {
  // This copy keeps the state alive if the `RelayClient` is destroyed during the wait; its
  // `close()` then wakes the waiter, which throws.
  auto impl = impl_;
  // On the client's own executor, so that a waiter on a context that goes away first is no
  // harm; a waiter that gave up (time-out) is forgotten.
  auto w = std::make_shared<Signal>(impl->strand, 1);
  {
    // `up` is checked and the waiter added under one lock, so a connection made in between cannot
    // be missed.
    std::lock_guard lock(impl->mu);
    if (impl->closed) throw core::Error("relay client closed");
    if (impl->up) co_return;
    std::erase_if(impl->waiters, [](const auto& weak) { return weak.expired(); });
    impl->waiters.push_back(w);
  }
  auto [ec] = co_await w->async_receive(tuple_awaitable);
  if (ec) throw core::Error("cancelled");
  // `close()` wakes waiters too, hence the second look. `up` is not checked again: the connection
  // may already be lost when the caller resumes.
  std::lock_guard lock(impl->mu);
  if (impl->closed) throw core::Error("relay client closed");
}

bool RelayClient::is_connected() const {
  std::lock_guard lock(impl_->mu);
  return impl_->up;
}

void RelayClient::close() {
  impl_->close();
}

const RelayUrl& RelayClient::url() const {
  return impl_->url;
}

NodeId RelayClient::node_id() const {
  return impl_->key.public_key();
}

RelayClient::Stats RelayClient::stats() const {
  std::lock_guard lock(impl_->mu);
  return impl_->stats;
}

}  // namespace lumora::p2p
