// The ngtcp2 callbacks: one-line trampolines into Conn. Nothing may unwind through
// ngtcp2's frames, so each catches what its member throws, closes the connection with it
// and returns NGTCP2_ERR_CALLBACK_FAILURE.
#include <sodium.h>

#include "core/guarded.hpp"
#include "p2p/conn.hpp"
#include "p2p/hooks.hpp"
#include "p2p/quic_tls.hpp"

namespace lumora::p2p::detail {
namespace {

// Runs `body` on the connection behind `ud`; what it throws closes the connection with it
// and fails the callback.
template <class F>
int on_conn(void* ud, const char* callback, F body) noexcept {
  // The cast is unchecked: the user data given to ngtcp2 has to be a pointer to the Conn itself,
  // and no ownership is taken here.
  auto* c = static_cast<Conn*>(ud);
  return core::guarded(
      callback,
      [&] {
        // Inside the guarded body on purpose: if this throws, the member is skipped and the
        // connection closes just as if the member had thrown.
        maybe_fail_callback(callback);
        return body(*c);
      },
      [&](std::string_view, std::exception_ptr e) {
        return c->callback_failed(callback, std::move(e));
      });
}

// This callback returns void and so has no way to report a failure; it needs no connection and
// bypasses on_conn.
void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  randombytes_buf(dest, len);
}

}  // namespace

// The lambdas capture nothing, so they convert to plain C function pointers; the connection is
// reached through `ud` alone, and the table holds no state of its own.
ngtcp2_callbacks make_callbacks(bool server) {
  // Value-initialised, so a callback not set below is null rather than garbage.
  ngtcp2_callbacks cb{};
  if (server) {
    // The roles differ only in how the handshake starts: a server derives the Initial keys from
    // the client's first packet, a client before sending its own, and only a client can receive a
    // Retry.
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  // Once the handshake is over the TLS session is gone (Conn::release_tls): TLS 1.3 over
  // QUIC has nothing left to say then but session tickets, which are not used.
  cb.recv_crypto_data = [](ngtcp2_conn* qc, ngtcp2_crypto_level level, std::uint64_t offset,
                           const std::uint8_t* data, std::size_t len, void* ud) {
    // Returning 0 drops the data and counts as success; any error here would fail a healthy
    // connection over a late CRYPTO frame.
    if (ngtcp2_conn_get_tls_native_handle(qc) == nullptr) return 0;
    return ngtcp2_crypto_recv_crypto_data_cb(qc, level, offset, data, len, ud);
  };
  cb.encrypt = encrypt_cb;
  cb.decrypt = decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = update_key_cb;
  cb.delete_crypto_aead_ctx = delete_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.handshake_completed = [](ngtcp2_conn*, void* ud) {
    return on_conn(ud, "handshake_completed", [](Conn& c) { return c.on_handshake_completed(); });
  };
  cb.handshake_confirmed = [](ngtcp2_conn*, void* ud) {
    return on_conn(ud, "handshake_confirmed", [](Conn& c) { return c.on_handshake_confirmed(); });
  };
  // The unnamed argument is the stream offset. ngtcp2 delivers stream data in order, so
  // on_stream_data can simply append. A bare FIN comes with `len` 0 and must still get through,
  // since it ends a waiting read with 0 bytes.
  cb.recv_stream_data = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                           const std::uint8_t* data, std::size_t len, void* ud, void* sud) {
    return on_conn(ud, "recv_stream_data",
                   [&](Conn& c) { return c.on_stream_data(flags, id, std::span(data, len), sud); });
  };
  // on_acked frees the send buffer up to `off` + `len`: offset 1000 with length 200 releases
  // everything below 1200, which may let waiting writers go on.
  cb.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t off,
                                   std::uint64_t len, void* ud, void* sud) {
    return on_conn(ud, "acked_stream_data_offset",
                   [&](Conn& c) { return c.on_acked(id, off, len, sud); });
  };
  // Runs for streams the peer opens; retry_openers enters our own into the stream map itself.
  cb.stream_open = [](ngtcp2_conn*, std::int64_t id, void* ud) {
    return on_conn(ud, "stream_open", [&](Conn& c) { return c.on_stream_open(id); });
  };
  // `code` means something only when `flags` says it was set, so both are passed on.
  cb.stream_close = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                       void* ud, void* sud) {
    return on_conn(ud, "stream_close",
                   [&](Conn& c) { return c.on_stream_close(flags, id, code, sud); });
  };
  cb.stream_reset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud,
                       void* sud) {
    return on_conn(ud, "stream_reset", [&](Conn& c) { return c.on_stream_reset(id, code, sud); });
  };
  cb.stream_stop_sending = [](ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* ud,
                              void* sud) {
    return on_conn(ud, "stream_stop_sending",
                   [&](Conn& c) { return c.on_stop_sending(id, code, sud); });
  };
  // The member only clears the blocked mark and queues the stream; the bytes leave in a later
  // flush.
  cb.extend_max_stream_data = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud,
                                 void* sud) {
    return on_conn(ud, "extend_max_stream_data",
                   [&](Conn& c) { return c.on_extend_stream_data(id, sud); });
  };
  cb.extend_max_local_streams_bidi = [](ngtcp2_conn*, std::uint64_t, void* ud) {
    return on_conn(ud, "extend_max_local_streams_bidi", [](Conn& c) {
      // Scheduled, not flushed at once: ngtcp2 is still on the stack, and its packet-writing
      // functions must not be called from a callback.
      c.schedule_flush();
      return 0;
    });
  };
  // `cid` and `token` are outputs, to be filled before 0 is returned.
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len,
                                void* ud) {
    return on_conn(ud, "get_new_connection_id",
                   [&](Conn& c) { return c.on_new_cid(cid, token, len); });
  };
  cb.remove_connection_id = [](ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    return on_conn(ud, "remove_connection_id", [&](Conn& c) { return c.on_remove_cid(cid); });
  };
  // Called for failed validations too, so the member has to look at `res`.
  cb.path_validation = [](ngtcp2_conn*, std::uint32_t, const ngtcp2_path* path,
                          ngtcp2_path_validation_result res, void* ud) {
    return on_conn(ud, "path_validation", [&](Conn& c) { return c.on_path_validation(path, res); });
  };
  return cb;
}

}  // namespace lumora::p2p::detail
