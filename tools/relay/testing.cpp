#include "testing.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include <memory>

#include "core/error.hpp"

namespace lumora::relay::testing {
namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
  if (!ok) throw core::Error(std::string("cannot make a test certificate: ") + what);
}

std::string drain(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

void add_extension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

Certificate self_signed(const std::vector<std::string>& names) {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  auto* subject = X509_get_subject_name(cert.get());
  const std::string cn = names.empty() ? "lumora test relay" : names.front();
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), subject);
  std::string san;
  for (const auto& n : names) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(n, ec);
    // Appended piece by piece: g++ 12 at -O3 warns falsely about a concatenation here.
    if (!san.empty()) san.push_back(',');
    san.append(ec ? "DNS:" : "IP:");
    san.append(n);
  }
  if (!san.empty()) add_extension(cert.get(), NID_subject_alt_name, san);
  // Trusted as its own anchor, so it must be allowed to sign itself.
  add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signature");

  Certificate out;
  Bio cbio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(cbio.get(), cert.get()) == 1, "PEM certificate");
  out.cert_pem = drain(cbio.get());
  Bio kbio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(kbio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM key");
  out.key_pem = drain(kbio.get());
  return out;
}

TestRelay TestRelay::start(asio::any_io_executor ex, ServerOptions options,
                           const std::string& host) {
  TestRelay r;
  r.certificate = self_signed({host, "localhost"});
  options.listen = {asio::ip::make_address(host), 0};
  options.cert_pem = r.certificate.cert_pem;
  options.key_pem = r.certificate.key_pem;
  r.server = Server::start(std::move(ex), std::move(options));
  r.url = p2p::parse_relay_url(r.server->url());
  r.trust.add_pem(r.certificate.cert_pem);
  return r;
}

}  // namespace lumora::relay::testing
