// TLS 1.3 for QUIC with Ed25519 raw public keys: each side presents its node key, and
// the key the peer presents is its node id.
#pragma once

#include <gnutls/gnutls.h>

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

}  // namespace lumora::p2p::detail
