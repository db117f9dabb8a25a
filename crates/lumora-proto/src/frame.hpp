// One message on a byte stream: a 4-byte big-endian length, then the encoded message.
#pragma once

#include "core/io.hpp"
#include "core/task.hpp"
#include "proto.hpp"

namespace lumora::proto {

// Writes one framed message; nothing is written when it is too large. The stream is
// neither finished nor reset.
core::Task<void> write_msg(core::Writer& w, const Request& r);
core::Task<void> write_msg(core::Writer& w, const Response& r);

// Reads one frame's body. The buffer grows with the bytes that arrive, never from the
// announced length. Errors: "message too large ({} bytes)", "truncated message", or the
// stream's own error when it ends inside the length.
core::Task<core::Bytes> read_frame(core::Reader& r);

// Reads and decodes one framed Request or Response; bytes after the frame stay unread.
template <class T>
core::Task<T> read_msg(core::Reader& r) {
  core::Bytes body = co_await read_frame(r);
  co_return from_bytes<T>(body);
}

}  // namespace lumora::proto
