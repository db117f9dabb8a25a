/*
 * Implements an in-memory duplex pipe and two helpers that drain any Reader. A pipe is two
 * Direction objects, each shared by the end that writes it and the end that reads it, with its
 * state guarded by its mutex. Readers and writers loop: check the state under the lock, act if
 * possible, otherwise release the lock and wait to be notified. Whatever changes the state must
 * therefore notify the side that may be waiting on it.
 */
#include "core/io.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>

#include <fmt/format.h>

#include "core/sync.hpp"

namespace lumora::core {

// One direction of a pipe: bytes written by one end, read by the other.
struct PipeEnd::Direction {
  Direction(asio::any_io_executor ex, std::size_t cap)
      : readable(ex), writable(ex), capacity(cap) {}

  std::mutex mu;
  std::deque<std::uint8_t> buf;
  bool finished = false;
  std::optional<std::uint64_t> reset_code;
  std::optional<std::uint64_t> stop_code;
  bool reader_gone = false;
  Notify readable;
  Notify writable;
  std::size_t capacity;
};

Task<void> read_exact(Reader& r, std::span<std::uint8_t> buf) {
  while (!buf.empty()) {
    auto n = co_await r.read_some(buf);
    if (n == 0) throw Error("unexpected end of stream", ErrorKind::invalid_data);
    buf = buf.subspan(n);
  }
}

Task<Bytes> read_to_end(Reader& r, std::size_t limit) {
  Bytes out;
  // Asking for one byte beyond a small limit exposes an excess at once: limit 10 reads up to 11
  // bytes, and an 11th throws, while exactly 10 pass.
  std::size_t step = std::min<std::size_t>(limit + 1, 65536);
  for (;;) {
    std::size_t have = out.size();
    out.resize(have + step);
    auto n = co_await r.read_some(std::span(out).subspan(have));
    // Cuts the buffer back to the bytes that really arrived.
    out.resize(have + n);
    if (n == 0) co_return out;
    if (out.size() > limit) throw Error("stream too long", ErrorKind::invalid_data);
  }
}

PipeEnd::~PipeEnd() {
  {
    std::lock_guard lock(out_->mu);
    // The buffer is kept here, unlike in reset(), so the peer still reads what was already written
    // before it sees the reset.
    if (!out_->finished && !out_->reset_code) out_->reset_code = 0;
  }
  out_->readable.notify_one();
  {
    std::lock_guard lock(in_->mu);
    in_->reader_gone = true;
  }
  in_->writable.notify_one();
}

Task<std::size_t> PipeEnd::read_some(std::span<std::uint8_t> buf) {
  auto& d = *in_;
  for (;;) {
    {
      std::lock_guard lock(d.mu);
      // Buffered bytes come before any end or reset, so data written ahead of finish() is not
      // lost.
      if (!d.buf.empty()) {
        std::size_t n = std::min(buf.size(), d.buf.size());
        std::copy_n(d.buf.begin(), n, buf.begin());
        d.buf.erase(d.buf.begin(), d.buf.begin() + static_cast<std::ptrdiff_t>(n));
        d.writable.notify_one();
        co_return n;
      }
      if (d.reset_code) {
        throw Error(fmt::format("stream reset by peer (code {})", *d.reset_code));
      }
      if (d.finished) co_return 0;
    }
    // The lock's scope has ended: the mutex must not be held across a suspension, and the state is
    // checked afresh on waking.
    co_await d.readable.notified();
  }
}

void PipeEnd::stop(std::uint64_t code) {
  {
    std::lock_guard lock(in_->mu);
    in_->stop_code = code;
    in_->buf.clear();
  }
  in_->writable.notify_one();
}

Task<void> PipeEnd::write(std::span<const std::uint8_t> data) {
  auto& d = *out_;
  // Empty data returns at once, without looking at the stream's state.
  while (!data.empty()) {
    {
      std::lock_guard lock(d.mu);
      if (d.stop_code) throw Error(fmt::format("stream stopped by peer (code {})", *d.stop_code));
      if (d.reader_gone) throw Error("stream closed by peer");
      if (d.finished || d.reset_code) throw Error("stream already ended");
      // With capacity 65536 and 65000 bytes buffered, a write of 1000 stores 536 and waits to
      // place the other 464.
      std::size_t room = d.capacity > d.buf.size() ? d.capacity - d.buf.size() : 0;
      if (room > 0) {
        std::size_t n = std::min(room, data.size());
        d.buf.insert(d.buf.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        data = data.subspan(n);
        d.readable.notify_one();
        continue;
      }
    }
    co_await d.writable.notified();
  }
}

Task<void> PipeEnd::finish() {
  {
    std::lock_guard lock(out_->mu);
    if (out_->reset_code) throw Error("stream already ended");
    out_->finished = true;
  }
  out_->readable.notify_one();
  co_return;
}

void PipeEnd::reset(std::uint64_t code) {
  {
    std::lock_guard lock(out_->mu);
    // A reset after finish() does nothing, so a cleanly ended stream stays readable; the first
    // reset code also stands.
    if (out_->finished || out_->reset_code) return;
    out_->reset_code = code;
    out_->buf.clear();
  }
  out_->readable.notify_one();
}

std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> duplex(asio::any_io_executor ex,
                                                                     std::size_t capacity) {
  auto ab = std::make_shared<PipeEnd::Direction>(ex, capacity);
  auto ba = std::make_shared<PipeEnd::Direction>(ex, capacity);
  // The directions are crossed: the first end reads `ba` and writes `ab`, the second the reverse.
  return {std::make_shared<PipeEnd>(ba, ab), std::make_shared<PipeEnd>(ab, ba)};
}

}  // namespace lumora::core
