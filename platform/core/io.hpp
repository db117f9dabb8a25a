// Abstract async byte streams, shared by QUIC streams and in-memory pipes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/bytes.hpp"
#include "core/task.hpp"

namespace lumora::core {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at least one byte into `buf` (which is not empty), or returns 0 at a clean end
  // of stream. Throws core::Error when the stream was reset or its connection is lost.
  virtual Task<std::size_t> read_some(std::span<std::uint8_t> buf) = 0;
  // Tells the sender that nothing more will be read, with an application code.
  virtual void stop(std::uint64_t code) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data`, waiting for the reader or flow control as needed.
  virtual Task<void> write(std::span<const std::uint8_t> data) = 0;
  // Ends the stream cleanly: the reader sees end of stream after the data.
  virtual Task<void> finish() = 0;
  // Abandons the stream with an application code; the reader sees the reset.
  virtual void reset(std::uint64_t code) = 0;
};

// Fills `buf` completely; an end of stream first throws "unexpected end of stream"
// (kind invalid_data).
Task<void> read_exact(Reader& r, std::span<std::uint8_t> buf);
// Reads until the end of stream; more than `limit` bytes throws "stream too long".
Task<Bytes> read_to_end(Reader& r, std::size_t limit);

// One end of an in-memory duplex pipe.
class PipeEnd : public Reader, public Writer {
 public:
  struct Direction;
  PipeEnd(std::shared_ptr<Direction> in, std::shared_ptr<Direction> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  ~PipeEnd() override;

  Task<std::size_t> read_some(std::span<std::uint8_t> buf) override;
  void stop(std::uint64_t code) override;
  Task<void> write(std::span<const std::uint8_t> data) override;
  Task<void> finish() override;
  void reset(std::uint64_t code) override;

 private:
  std::shared_ptr<Direction> in_;
  std::shared_ptr<Direction> out_;
};

// Two connected ends: what one writes the other reads. Each direction buffers at most
// `capacity` bytes; a writer waits beyond that. An end dropped without finish resets
// its send side (code 0).
std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> duplex(asio::any_io_executor ex,
                                                                     std::size_t capacity = 65536);

}  // namespace lumora::core
