/*
 * Sets up GnuTLS sessions in which each side is known by a raw Ed25519 key, and supplies the
 * packet-protection callbacks for ngtcp2. TlsCredentials loads the node's key once, make_session
 * builds a session on it, and during the handshake verify_cb hands the peer's key to the Conn for
 * judgement. After a key update, update_key_cb stores bare keys behind tagged handles; encrypt_cb
 * and decrypt_cb turn them into cipher contexts when a packet needs one, and delete_aead_ctx_cb
 * frees them. Those four callbacks must be installed together, since the library's own cannot read
 * a tagged handle.
 */
#include "p2p/quic_tls.hpp"

#include <gnutls/abstract.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <new>

#include "core/error.hpp"
#include "p2p/conn.hpp"
#include "p2p/quic_mem.hpp"

namespace lumora::p2p::detail {
namespace {

// Everything is first removed, then little is added back: TLS 1.3, raw public keys in both
// directions and Ed25519 signatures, matching the one key TlsCredentials loads. Raw keys also need
// GNUTLS_ENABLE_RAWPK in make_session. Compatibility mode is off because QUIC does not use it.
constexpr const char* priority_text =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:"
    "-SIGN-ALL:+SIGN-EDDSA-ED25519:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:"
    "-CIPHER-ALL:+AES-128-GCM:+CHACHA20-POLY1305:+AES-256-GCM:%DISABLE_TLS13_COMPAT_MODE";

// Only negative values are errors; GnuTLS functions may return positive ones on success.
void check(int rv, const char* what) {
  if (rv < 0) throw core::Error(std::string(what) + ": " + gnutls_strerror(rv));
}

// Borrows the bytes without copying them, so they must outlive the use of the result. The cast is
// there because gnutls_datum_t has no const form.
gnutls_datum_t datum(const void* p, std::size_t n) {
  return {static_cast<unsigned char*>(const_cast<void*>(p)), static_cast<unsigned>(n)};
}

// GnuTLS calls this while it judges the peer's certificate message.
// Nothing may unwind through GnuTLS: what the check throws refuses the peer.
int verify_cb(gnutls_session_t s) noexcept {
  // Relies on make_session having stored an ngtcp2_crypto_conn_ref whose user_data is the Conn;
  // neither cast is checked.
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  auto* c = static_cast<Conn*>(ref->user_data);
  try {
    return c->verify_peer(s);
  } catch (...) {
    c->callback_failed("verify_peer", std::current_exception());
    return -1;
  }
}

// GnuTLS accepts a ClientHello that offers no ALPN at all even when ALPN is mandatory.
int require_alpn(gnutls_session_t s, unsigned, unsigned, unsigned, const gnutls_datum_t*) noexcept {
  gnutls_datum_t proto;
  if (gnutls_alpn_get_selected_protocol(s, &proto) != 0) return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  return 0;
}

// A packet key whose cipher context is made on its first use. ngtcp2 keeps its address,
// tagged in the lowest bit, as the context's handle; GnuTLS's handles are malloc's, aligned.
struct LazyKey {
  ngtcp2_crypto_aead aead;
  ngtcp2_crypto_aead_ctx ctx;  // made on first use
  // Room for the longest key of the ciphers offered: AES-256 and ChaCha20 use 32 bytes, AES-128
  // only 16. Wiped once ctx exists.
  std::array<std::uint8_t, 32> key;
  std::size_t noncelen;
  bool encrypt;
};

constexpr std::uintptr_t lazy_tag = 1;

// A handle of 0x5040 is an ordinary one and gives null; 0x5041 means the LazyKey at 0x5040.
LazyKey* lazy_key(const ngtcp2_crypto_aead_ctx* c) {
  auto v = reinterpret_cast<std::uintptr_t>(c->native_handle);
  return (v & lazy_tag) != 0 ? reinterpret_cast<LazyKey*>(v & ~lazy_tag) : nullptr;
}

void free_lazy_key(LazyKey* k) {
  // The context goes first, as the wipe below would erase its handle.
  if (k->ctx.native_handle != nullptr) ngtcp2_crypto_aead_ctx_free(&k->ctx);
  sodium_memzero(k, sizeof(*k));
  quic_mem()->free(k, quic_mem()->user_data);
}

// The caller must ensure that keylen fits LazyKey::key. The empty ctx marks the context as not
// made yet. Null when memory runs out.
LazyKey* new_lazy_key(const ngtcp2_crypto_aead& aead, const std::uint8_t* key, std::size_t keylen,
                      std::size_t noncelen, bool encrypt) {
  void* p = quic_mem()->malloc(sizeof(LazyKey), quic_mem()->user_data);
  if (p == nullptr) return nullptr;
  auto* k = new (p) LazyKey{aead, {}, {}, noncelen, encrypt};
  std::memcpy(k->key.data(), key, keylen);
  return k;
}

// The context a packet is sealed or opened with; nothing when it cannot be made.
const ngtcp2_crypto_aead_ctx* usable_ctx(const ngtcp2_crypto_aead_ctx* c) {
  LazyKey* k = lazy_key(c);
  if (k == nullptr) return c;
  if (k->ctx.native_handle == nullptr) {
    int rv =
        k->encrypt
            ? ngtcp2_crypto_aead_ctx_encrypt_init(&k->ctx, &k->aead, k->key.data(), k->noncelen)
            : ngtcp2_crypto_aead_ctx_decrypt_init(&k->ctx, &k->aead, k->key.data(), k->noncelen);
    // On failure the key is kept, so the next packet can try again.
    if (rv != 0) return nullptr;
    sodium_memzero(k->key.data(), k->key.size());
  }
  return &k->ctx;
}

}  // namespace

// Gives ngtcp2 the next secrets and IVs directly in its own buffers, but wraps both keys as
// LazyKeys. Either both handles are set or neither is.
int update_key_cb(ngtcp2_conn* conn, std::uint8_t* rx_secret, std::uint8_t* tx_secret,
                  ngtcp2_crypto_aead_ctx* rx_aead_ctx, std::uint8_t* rx_iv,
                  ngtcp2_crypto_aead_ctx* tx_aead_ctx, std::uint8_t* tx_iv,
                  const std::uint8_t* current_rx_secret, const std::uint8_t* current_tx_secret,
                  std::size_t secretlen, void*) noexcept {
  const ngtcp2_crypto_aead& aead = ngtcp2_conn_get_crypto_ctx(conn)->aead;
  const std::size_t keylen = ngtcp2_crypto_aead_keylen(&aead);
  const std::size_t noncelen = ngtcp2_crypto_packet_protection_ivlen(&aead);
  std::array<std::uint8_t, 64> rx_key{}, tx_key{};
  // new_lazy_key copies keylen bytes into the fixed array without a check of its own.
  if (keylen > sizeof(LazyKey::key)) return NGTCP2_ERR_CALLBACK_FAILURE;
  // The library derives secrets, keys and IVs and makes both contexts, which are dropped at
  // once: only the keys are kept until a packet needs them.
  ngtcp2_crypto_aead_ctx rx_ctx{}, tx_ctx{};
  int rv = ngtcp2_crypto_update_key(conn, rx_secret, tx_secret, &rx_ctx, rx_key.data(), rx_iv,
                                    &tx_ctx, tx_key.data(), tx_iv, current_rx_secret,
                                    current_tx_secret, secretlen);
  if (rx_ctx.native_handle != nullptr) ngtcp2_crypto_aead_ctx_free(&rx_ctx);
  if (tx_ctx.native_handle != nullptr) ngtcp2_crypto_aead_ctx_free(&tx_ctx);
  LazyKey* rx = nullptr;
  LazyKey* tx = nullptr;
  if (rv == 0) {
    rx = new_lazy_key(aead, rx_key.data(), keylen, noncelen, false);
    tx = new_lazy_key(aead, tx_key.data(), keylen, noncelen, true);
  }
  // Wiped before the result is looked at, so that failure leaves no key on the stack either.
  sodium_memzero(rx_key.data(), rx_key.size());
  sodium_memzero(tx_key.data(), tx_key.size());
  if (rx == nullptr || tx == nullptr) {
    if (rx != nullptr) free_lazy_key(rx);
    if (tx != nullptr) free_lazy_key(tx);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // From here ngtcp2 owns the key and hands it back through delete_aead_ctx_cb.
  rx_aead_ctx->native_handle =
      reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(rx) | lazy_tag);
  tx_aead_ctx->native_handle =
      reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(tx) | lazy_tag);
  return 0;
}

int encrypt_cb(std::uint8_t* dest, const ngtcp2_crypto_aead* aead,
               const ngtcp2_crypto_aead_ctx* aead_ctx, const std::uint8_t* plaintext,
               std::size_t plaintextlen, const std::uint8_t* nonce, std::size_t noncelen,
               const std::uint8_t* aad, std::size_t aadlen) noexcept {
  // Handles come in both kinds: tagged ones from update_key_cb and ordinary ones, which usable_ctx
  // passes through.
  const ngtcp2_crypto_aead_ctx* ctx = usable_ctx(aead_ctx);
  if (ctx == nullptr) return NGTCP2_ERR_CALLBACK_FAILURE;
  return ngtcp2_crypto_encrypt_cb(dest, aead, ctx, plaintext, plaintextlen, nonce, noncelen, aad,
                                  aadlen);
}

int decrypt_cb(std::uint8_t* dest, const ngtcp2_crypto_aead* aead,
               const ngtcp2_crypto_aead_ctx* aead_ctx, const std::uint8_t* ciphertext,
               std::size_t ciphertextlen, const std::uint8_t* nonce, std::size_t noncelen,
               const std::uint8_t* aad, std::size_t aadlen) noexcept {
  const ngtcp2_crypto_aead_ctx* ctx = usable_ctx(aead_ctx);
  // A context that cannot be made is a callback failure, distinct from the decryption error the
  // library reports for a packet that fails authentication.
  if (ctx == nullptr) return NGTCP2_ERR_CALLBACK_FAILURE;
  return ngtcp2_crypto_decrypt_cb(dest, aead, ctx, ciphertext, ciphertextlen, nonce, noncelen, aad,
                                  aadlen);
}

void delete_aead_ctx_cb(ngtcp2_conn* conn, ngtcp2_crypto_aead_ctx* aead_ctx,
                        void* user_data) noexcept {
  if (LazyKey* k = lazy_key(aead_ctx)) {
    free_lazy_key(k);
    aead_ctx->native_handle = nullptr;
    return;
  }
  ngtcp2_crypto_delete_crypto_aead_ctx_cb(conn, aead_ctx, user_data);
}

TlsCredentials::TlsCredentials(const SecretKey& key) {
  check(gnutls_certificate_allocate_credentials(&cred), "TLS credentials");
  gnutls_privkey_t priv = nullptr;
  gnutls_pubkey_t pub = nullptr;
  check(gnutls_privkey_init(&priv), "TLS private key");
  auto pk = key.public_key().bytes();
  auto x = datum(pk.data(), pk.size());
  auto k = datum(key.bytes().data(), key.bytes().size());
  // Ed25519 has no y coordinate, hence the null. From here each step runs only if the one before
  // succeeded, so a single block below cleans up.
  int rv = gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  if (rv >= 0) rv = gnutls_pubkey_init(&pub);
  if (rv >= 0) rv = gnutls_pubkey_import_privkey(pub, priv, 0, 0);
  gnutls_pcert_st pcert{};
  if (rv >= 0) rv = gnutls_pcert_import_rawpk(&pcert, pub, 0);
  if (rv >= 0) {
    pub = nullptr;  // owned by pcert now
    // On success the credentials own both pcert and priv, which is why neither is released
    // afterwards.
    rv = gnutls_certificate_set_key(cred, nullptr, 0, &pcert, 1, priv);
  }
  if (rv < 0) {
    if (pub != nullptr) gnutls_pubkey_deinit(pub);
    gnutls_privkey_deinit(priv);
    gnutls_certificate_free_credentials(cred);
    check(rv, "TLS key");
  }
  gnutls_certificate_set_verify_function(cred, verify_cb);
  const char* err = nullptr;
  rv = gnutls_priority_init(&priority, priority_text, &err);
  if (rv < 0) {
    // A constructor that throws gets no destructor call, so cred is freed by hand before check
    // throws.
    gnutls_certificate_free_credentials(cred);
    check(rv, "TLS priority");
  }
}

// Sessions keep pointers to these credentials, not copies, so every session must be deinitialized
// first.
TlsCredentials::~TlsCredentials() {
  gnutls_priority_deinit(priority);
  gnutls_certificate_free_credentials(cred);
}

// The caller owns the session returned. conn_ref must be an ngtcp2_crypto_conn_ref leading to a
// Conn, because verify_cb casts it back. client_alpn matters only for a client, alpns only for a
// server.
gnutls_session_t make_session(const TlsCredentials& creds, bool server, void* conn_ref,
                              const std::string* client_alpn,
                              const std::vector<std::string>& alpns) {
  gnutls_session_t s = nullptr;
  // QUIC has no EndOfEarlyData message, so GnuTLS must not send or expect one.
  unsigned flags = GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA |
                   (server ? GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET : GNUTLS_CLIENT);
  check(gnutls_init(&s, flags), "TLS session");
  int rv = gnutls_priority_set(s, creds.priority);
  if (rv >= 0) rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds.cred);
  if (rv >= 0) {
    rv = server ? ngtcp2_crypto_gnutls_configure_server_session(s)
                : ngtcp2_crypto_gnutls_configure_client_session(s);
  }
  if (rv >= 0) {
    gnutls_session_set_ptr(s, conn_ref);
    std::vector<gnutls_datum_t> protos;
    if (server) {
      // A client that shows no key fails the handshake; without this it could connect with no
      // identity to check.
      gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
      for (const auto& a : alpns) protos.push_back(datum(a.data(), a.size()));
      gnutls_handshake_set_hook_function(s, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                         require_alpn);
      // With no protocol at all every ClientHello is refused.
      if (!protos.empty()) {
        // The server's order decides: with alpns {a, b} and a client offering b, a, the result is
        // a.
        rv = gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()),
                                       GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
      }
    } else if (client_alpn != nullptr && !client_alpn->empty()) {
      protos.push_back(datum(client_alpn->data(), client_alpn->size()));
      rv = gnutls_alpn_set_protocols(s, protos.data(), 1, GNUTLS_ALPN_MANDATORY);
    }
  }
  if (rv < 0) {
    // The session is freed first because check throws; the error text needs only rv.
    gnutls_deinit(s);
    check(rv, "TLS session");
  }
  return s;
}

// Gives nothing unless the peer showed a raw Ed25519 key of NodeId's length. The raw key arrives
// as a DER public key, so it is imported as a key, not as a certificate.
std::optional<NodeId> peer_node_id(gnutls_session_t s) {
  if (gnutls_certificate_type_get2(s, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) return std::nullopt;
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  if (certs == nullptr || n == 0) return std::nullopt;
  gnutls_pubkey_t pub = nullptr;
  if (gnutls_pubkey_init(&pub) < 0) return std::nullopt;
  std::optional<NodeId> id;
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{}, y{};
  if (gnutls_pubkey_import(pub, &certs[0], GNUTLS_X509_FMT_DER) >= 0 &&
      gnutls_pubkey_export_ecc_raw(pub, &curve, &x, &y) >= 0) {
    if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == NodeId::size) {
      id = NodeId::from_bytes(std::span(x.data, x.size));
    }
    // Both were allocated by the export for the caller. For Ed25519 y stays null, which
    // gnutls_free accepts.
    gnutls_free(x.data);
    gnutls_free(y.data);
  }
  gnutls_pubkey_deinit(pub);
  return id;
}

std::string selected_alpn(gnutls_session_t s) {
  gnutls_datum_t proto;
  if (gnutls_alpn_get_selected_protocol(s, &proto) != 0) return {};
  // The name belongs to the session and is not null-terminated, so it is copied by length. An
  // empty result means no protocol was agreed.
  return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

}  // namespace lumora::p2p::detail
