/*
 * Sends one HTTPS request per call through a fresh libcurl handle and collects the answer in
 * memory. Curl calls back into on_body for body data and into on_ssl_ctx when extra certificates
 * are given; both reach the request and response through a shared Transfer. A failure before any
 * status arrives is thrown. Once there is a status, the response is returned and a broken body is
 * reported in body_error.
 */
#include "http/http.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "core/error.hpp"

namespace lumora::http {

namespace {

// Concurrent first callers wait for one initialisation. If it throws, the flag stays unset and the
// next call tries again.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw core::Error("the HTTPS client could not be initialised");
    }
  });
}

// Owns the handle and the header list together: curl keeps only a pointer to the list, so it has
// to live until the transfer is over.
struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Easy() {
    curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};

// What the callbacks share with send. It points to objects it doesn't own, which must outlive the
// transfer.
struct Transfer {
  const Request* request = nullptr;
  Response* response = nullptr;
  bool too_long = false;
  std::string tls_error;
};

// Called by curl: nothing may unwind through its frames.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  try {
    // Checked before appending, so the body stays within max_body. With a limit of 10 and 8 bytes
    // held, a chunk of 3 is refused whole. Returning less than len makes curl stop the transfer.
    if (t->response->body.size() + len > t->request->max_body) {
      t->too_long = true;
      return 0;
    }
    t->response->body.append(data, len);
    return len;
  } catch (...) {
    return 0;
  }
}

// Adds the request's own certificates to the store that curl filled with the system's.
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  try {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    for (const auto& pem : t->request->extra_pem) {
      std::unique_ptr<BIO, decltype(&BIO_free)> bio(
          BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
      if (!bio) return CURLE_OUT_OF_MEMORY;
      int added = 0;
      // One entry may hold several certificates, so reading goes on until none is left.
      while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        // A certificate already in the store is no failure.
        X509_STORE_add_cert(store, cert);
        // The store holds its own reference, so this one has to be released.
        X509_free(cert);
        ++added;
      }
      // The read that ends the loop leaves an error in OpenSSL's queue, which later TLS calls
      // could take for their own.
      ERR_clear_error();
      if (added == 0) {
        t->tls_error = "invalid trusted certificate";
        return CURLE_SSL_CERTPROBLEM;
      }
    }
    return CURLE_OK;
  } catch (...) {
    return CURLE_SSL_CERTPROBLEM;
  }
}

// curl_easy_setopt is variadic and converts nothing, so the value must already have the type curl
// expects; hence 1L and the curl_off_t cast in send.
template <class T>
void set(CURL* h, CURLoption opt, T value) {
  if (curl_easy_setopt(h, opt, value) != CURLE_OK) {
    throw core::Error(fmt::format("the HTTPS client refused option {}", static_cast<int>(opt)));
  }
}

}  // namespace

Request& Request::json(const core::json::Value& v) {
  body = core::json::dump(v);
  header("content-type", "application/json");
  return *this;
}

Request& Request::json(const core::json::Ordered& v) {
  body = core::json::dump(v);
  header("content-type", "application/json");
  return *this;
}

// Redirects are not followed, so a 3xx answer is returned like any other status.
Response send(const Request& request) {
  global_init();
  Easy easy;
  if (!easy.h) throw core::Error("the HTTPS client could not be created");
  Response response;
  Transfer t{&request, &response, false, {}};
  char error_text[CURL_ERROR_SIZE] = {0};
  CURL* h = easy.h;

  set(h, CURLOPT_URL, request.url.c_str());
  set(h, CURLOPT_PROTOCOLS_STR, "https");
  set(h, CURLOPT_NOSIGNAL, 1L);
  set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  set(h, CURLOPT_SSL_VERIFYPEER, 1L);
  set(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Each request builds its trust afresh; a cached store would carry one request's extra
  // certificates into another's.
  set(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  set(h, CURLOPT_FOLLOWLOCATION, 0L);
  set(h, CURLOPT_ERRORBUFFER, error_text);
  set(h, CURLOPT_WRITEFUNCTION, &on_body);
  set(h, CURLOPT_WRITEDATA, &t);
  if (!request.extra_pem.empty()) {
    set(h, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_ctx);
    set(h, CURLOPT_SSL_CTX_DATA, &t);
  }
  set(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // Curl keeps the body pointer without copying, so the request must stay unchanged during the
  // transfer. The explicit size lets the body contain zero bytes.
  if (request.method != "GET" && request.method != "HEAD") {
    set(h, CURLOPT_POSTFIELDS, request.body.data());
    set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  // curl would otherwise add "Expect: 100-continue" to larger bodies and wait for it.
  easy.headers = curl_slist_append(easy.headers, "Expect:");
  for (const auto& [name, value] : request.headers) {
    auto line = name + ": " + value;
    auto* next = curl_slist_append(easy.headers, line.c_str());
    // On failure the old list is still intact and owned by easy, so the pointer is replaced only
    // after this check.
    if (!next) throw core::Error("the HTTPS client ran out of memory");
    easy.headers = next;
  }
  set(h, CURLOPT_HTTPHEADER, easy.headers);

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The buffer holds curl's detailed message if it wrote one; otherwise the general text for the
  // code is used.
  std::string reason = error_text[0] ? std::string(error_text) : curl_easy_strerror(rc);
  // The callback's own reason is more exact than curl's certificate error.
  if (!t.tls_error.empty()) reason = t.tls_error;
  // Status 0 means no answer arrived. A timeout here throws timed_out, but a timeout in the middle
  // of a 200 body returns status 200 with body_error set. The upper bound also keeps the cast to
  // 16 bits lossless.
  if (status <= 0 || status > 999) {
    if (rc == CURLE_OK) reason = "no answer status";
    auto kind =
        rc == CURLE_OPERATION_TIMEDOUT ? core::ErrorKind::timed_out : core::ErrorKind::other;
    throw core::Error(reason, kind);
  }
  response.status = static_cast<std::uint16_t>(status);
  // The part of the body already received stays in the response, so callers must look at
  // body_error before relying on it.
  if (rc != CURLE_OK) {
    response.body_error =
        t.too_long ? fmt::format("answer longer than {} bytes", request.max_body) : reason;
  }
  return response;
}

}  // namespace lumora::http
