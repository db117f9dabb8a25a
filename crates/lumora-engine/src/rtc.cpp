#include "rtc.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <variant>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/race.hpp"
#include "core/text.hpp"
#include "proto.hpp"

namespace lumora::rtc {

using core::Error;
using core::Task;

namespace {

constexpr std::string_view target = "lumora_engine::rtc";

std::shared_ptr<spdlog::logger> logger() {
  static auto log = core::log::get(target);
  return log;
}

Task<void> serving_task(std::shared_ptr<webrtc::DataChannel> channel, host::Ctx ctx) {
  try {
    co_await serve_channel(std::move(channel), std::move(ctx));
  } catch (const std::exception& e) {
    logger()->warn("WebRTC : {}", core::escape_control(core::chain(e)));
  }
}

// How the two halves of a served request ended. Everything runs on the serving strand.
struct Outcome {
  std::exception_ptr request;
  std::exception_ptr forwarder;
  // The request part failed only because the forwarder had stopped reading the pipe.
  bool request_after_forwarder = false;
  // host::respond returned, with or without `request`, before the channel closed.
  bool request_done = false;
  // The close watch saw the channel close: what the halves fail with afterwards is their
  // abandonment, not a fault.
  bool closed = false;
};

Task<void> request_part(host::Ctx ctx, proto::Request request, std::shared_ptr<core::PipeEnd> out,
                        std::shared_ptr<Outcome> o) {
  try {
    co_await host::respond(ctx, std::move(request), *out);
  } catch (...) {
    if (!o->closed) {
      o->request = std::current_exception();
      o->request_after_forwarder = o->forwarder != nullptr;
    }
  }
  if (!o->closed) o->request_done = true;
  // Finished whatever the outcome: the forwarder still sends what was written, then closes
  // the channel normally.
  try {
    co_await out->finish();
  } catch (...) {
  }
}

Task<void> drain(const webrtc::DataChannel& channel) {
  const auto end = std::chrono::steady_clock::now() + drain_limit;
  while (std::chrono::steady_clock::now() < end) {
    std::uint64_t left = 0;
    try {
      left = channel.buffered_amount();
    } catch (const std::exception&) {
      co_return;
    }
    if (left == 0) co_return;
    co_await core::sleep(drain_poll);
  }
}

Task<void> forwarder(std::shared_ptr<webrtc::DataChannel> channel,
                     std::shared_ptr<core::PipeEnd> in, std::shared_ptr<Outcome> o) {
  try {
    std::vector<std::uint8_t> buf(forward_size);
    for (;;) {
      auto n = co_await in->read_some(buf);
      if (n == 0) break;
      co_await channel->send(std::span<const std::uint8_t>(buf.data(), n));
    }
    co_await drain(*channel);
    co_await channel->close();
  } catch (...) {
    o->forwarder = std::current_exception();
    // Nobody reads the pipe any more: the request part's next write fails instead of
    // waiting forever on a full pipe.
    in->stop(host::failed_code);
  }
}

// The request handler's own failure: not one caused by the forwarder giving up first.
std::exception_ptr handler_failure(const Outcome& o) {
  if (o.request && !(o.request_after_forwarder && o.forwarder)) return o.request;
  return nullptr;
}

Task<std::exception_ptr> work(std::shared_ptr<webrtc::DataChannel> channel, host::Ctx ctx,
                              proto::Request request, std::shared_ptr<Outcome> o) {
  using namespace asio::experimental::awaitable_operators;
  auto [out, in] = core::duplex(co_await asio::this_coro::executor, pipe_capacity);
  // Neither half throws: each keeps its failure in `o`, so neither cuts the other short.
  co_await (request_part(std::move(ctx), std::move(request), out, o) && forwarder(channel, in, o));
  if (auto failed = handler_failure(*o)) co_return failed;
  co_return o->forwarder;
}

// Ends when the channel closes (the browser's close, or the host's own after the answer) or
// the connection ends; later messages of the channel are dropped.
Task<void> close_watch(std::shared_ptr<webrtc::DataChannel> channel, std::shared_ptr<Outcome> o) {
  for (;;) {
    auto e = co_await channel->next();
    if (!e || std::holds_alternative<webrtc::DataChannel::Closed>(*e)) break;
  }
  o->closed = true;
}

// A connection that fails while closing is gone all the same.
Task<void> close_quietly(std::shared_ptr<webrtc::PeerConnection> pc) {
  try {
    co_await pc->close();
  } catch (const std::exception&) {
  }
}

}  // namespace

void Handler::on_ice_gathering_state_change(webrtc::GatheringState s) {
  if (s == webrtc::GatheringState::complete) gathered->try_send(boost::system::error_code{});
}

void Handler::on_connection_state_change(webrtc::ConnectionState s) {
  logger()->info("WebRTC : {}", webrtc::name(s));
}

void Handler::on_data_channel(std::shared_ptr<webrtc::DataChannel> channel) {
  // On a strand of its own: the races inside the serving run their sides as separate
  // coroutines, and a side that completes on one runtime thread while the other side's
  // cancellation is emitted on another frees what the emission still walks.
  core::spawn(asio::make_strand(ex_), serving_task(std::move(channel), ctx), std::string(target),
              "canal WebRTC");
}

namespace {

struct Negotiated {
  std::shared_ptr<webrtc::PeerConnection> pc;  // also when a later step failed
  std::string answer;
  std::exception_ptr failed;
};

Task<void> wait_gathered(std::shared_ptr<Signal> gathered) {
  asio::steady_timer timer(co_await asio::this_coro::executor, gather_time);
  // Neither side fails: a signal and the end of the wait both go on.
  co_await core::first_of(gathered->async_receive(asio::as_tuple(asio::use_awaitable)),
                          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
}

Task<void> negotiate(asio::any_io_executor ex, const Options& options, const host::Ctx& ctx,
                     std::string sdp, Negotiated& out) {
  // Refused before anything is built: a bad offer leaves nothing running.
  webrtc::check_offer(sdp);
  auto gathered = std::make_shared<Signal>(ex, 1);
  webrtc::Config config;
  config.ice_servers.push_back(webrtc::IceServer{ctx.stun, "", ""});
  config.local = options.local;
  config.send_capacity = send_capacity;
  auto handler = std::make_shared<Handler>(ctx, gathered, ex);
  out.pc = co_await webrtc::PeerConnection::create(ex, std::move(config), std::move(handler));
  co_await out.pc->set_remote_description(webrtc::SdpType::offer, std::move(sdp));
  auto local = co_await out.pc->create_answer();
  co_await out.pc->set_local_description(local.type, std::move(local.sdp));
  co_await wait_gathered(gathered);
  auto description = out.pc->local_description();
  if (!description) throw Error("missing local description");
  out.answer = std::move(description->sdp);
}

Task<Negotiated> negotiated(asio::any_io_executor ex, const Options& options, const host::Ctx& ctx,
                            std::string sdp) {
  Negotiated out;
  try {
    co_await negotiate(ex, options, ctx, std::move(sdp), out);
  } catch (...) {
    out.failed = std::current_exception();
  }
  co_return out;
}

}  // namespace

Task<std::string> Peers::answer(const host::Ctx& guest, std::string sdp) {
  host::Ctx ctx = guest;
  {
    auto lock = co_await mu_.lock();
    if (closed_) throw Error(std::string(ended_text));
    // The slot is taken before negotiating, so concurrent offers cannot pass the limit.
    if (list_.size() + negotiating_ >= max_peers) throw Error(std::string(too_many_text));
    ++negotiating_;
  }
  Negotiated n = co_await negotiated(ex_, options_, ctx, std::move(sdp));
  auto lock = co_await mu_.lock();
  --negotiating_;
  if (!n.failed && closed_) n.failed = std::make_exception_ptr(Error(std::string(ended_text)));
  if (!n.failed) {
    list_.push_back(std::move(n.pc));
    co_return std::move(n.answer);
  }
  lock.release();
  if (n.pc) co_await close_quietly(n.pc);
  std::rethrow_exception(n.failed);
}

Task<void> Peers::close_all() {
  std::vector<std::shared_ptr<webrtc::PeerConnection>> list;
  {
    auto lock = co_await mu_.lock();
    closed_ = true;
    list.swap(list_);
  }
  // Without the lock: a pipeline slow to stop must not hold up the offers and counts behind
  // it. Each close is bounded by the layer.
  for (auto& pc : list) {
    co_await close_quietly(pc);
    pc.reset();
  }
}

Task<std::size_t> Peers::size() {
  auto lock = co_await mu_.lock();
  co_return list_.size();
}

host::SignallingFactory signalling(asio::any_io_executor ex, Options options) {
  return [ex, options = std::move(options)]() -> std::shared_ptr<host::Signalling> {
    return std::make_shared<Peers>(ex, options);
  };
}

Task<void> serve_channel(std::shared_ptr<webrtc::DataChannel> channel, host::Ctx ctx) {
  core::Bytes first;
  for (;;) {
    auto e = co_await channel->next();
    if (!e || std::holds_alternative<webrtc::DataChannel::Closed>(*e)) co_return;
    if (auto m = std::get_if<webrtc::DataChannel::Message>(&*e)) {
      first = std::move(m->data);
      break;
    }
  }
  // Bytes after the request are ignored; a failure is "invalid message" with its cause.
  auto request = proto::from_bytes<proto::Request>(first);

  auto o = std::make_shared<Outcome>();
  auto r = co_await core::first_of(work(channel, std::move(ctx), std::move(request), o),
                                   close_watch(channel, o));
  if (auto failed = std::get_if<0>(&r); failed && *failed) std::rethrow_exception(*failed);
  // The host's own close after a failed read raises the same close event as a browser that
  // went away, and the watch may see it first: a handler that had already failed is
  // reported all the same.
  if (std::get_if<1>(&r) && o->request_done) {
    if (auto failed = handler_failure(*o)) std::rethrow_exception(failed);
  }
}

}  // namespace lumora::rtc
