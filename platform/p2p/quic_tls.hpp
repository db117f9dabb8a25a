// TLS 1.3 for QUIC with Ed25519 raw public keys: each side presents its node key, and
// the key the peer presents is its node id.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include <optional>
#include <string>
#include <vector>

#include "p2p/key.hpp"

namespace lumora::p2p::detail {

struct TlsCredentials {
  explicit TlsCredentials(const SecretKey& key);
  ~TlsCredentials();
  TlsCredentials(const TlsCredentials&) = delete;
  TlsCredentials& operator=(const TlsCredentials&) = delete;

  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t priority = nullptr;
};

// A session for one connection; `conn_ref` becomes the session pointer (the ngtcp2 glue
// needs it there). A client offers exactly `client_alpn`; a server accepts `alpns` and
// refuses a ClientHello without ALPN. Throws core::Error.
gnutls_session_t make_session(const TlsCredentials& creds, bool server, void* conn_ref,
                              const std::string* client_alpn,
                              const std::vector<std::string>& alpns);

// The Ed25519 key the peer presented, if it presented a raw Ed25519 key.
std::optional<NodeId> peer_node_id(gnutls_session_t session);
std::string selected_alpn(gnutls_session_t session);

// Packet protection callbacks for ngtcp2. The keys for the next key update are derived as
// soon as ngtcp2 asks, but their cipher contexts are made when the first packet needs
// them: some 700 bytes each, which most connections, never updating their keys, would
// hold for nothing. It saves memory, not time: the library's derivation makes the
// contexts once, and they are dropped at once.
int update_key_cb(ngtcp2_conn* conn, std::uint8_t* rx_secret, std::uint8_t* tx_secret,
                  ngtcp2_crypto_aead_ctx* rx_aead_ctx, std::uint8_t* rx_iv,
                  ngtcp2_crypto_aead_ctx* tx_aead_ctx, std::uint8_t* tx_iv,
                  const std::uint8_t* current_rx_secret, const std::uint8_t* current_tx_secret,
                  std::size_t secretlen, void* user_data) noexcept;
int encrypt_cb(std::uint8_t* dest, const ngtcp2_crypto_aead* aead,
               const ngtcp2_crypto_aead_ctx* aead_ctx, const std::uint8_t* plaintext,
               std::size_t plaintextlen, const std::uint8_t* nonce, std::size_t noncelen,
               const std::uint8_t* aad, std::size_t aadlen) noexcept;
int decrypt_cb(std::uint8_t* dest, const ngtcp2_crypto_aead* aead,
               const ngtcp2_crypto_aead_ctx* aead_ctx, const std::uint8_t* ciphertext,
               std::size_t ciphertextlen, const std::uint8_t* nonce, std::size_t noncelen,
               const std::uint8_t* aad, std::size_t aadlen) noexcept;
void delete_aead_ctx_cb(ngtcp2_conn* conn, ngtcp2_crypto_aead_ctx* aead_ctx,
                        void* user_data) noexcept;

}  // namespace lumora::p2p::detail
