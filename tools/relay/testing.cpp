/*
 * Starts a real relay under a new self-signed certificate and bundles what a client needs to reach
 * it.
 */
#include "testing.hpp"

#include <boost/asio/ip/address.hpp>

namespace lumora::relay::testing {

TestRelay TestRelay::start(asio::any_io_executor ex, ServerOptions options,
                           const std::string& host) {
  TestRelay r;
  r.certificate = self_signed({host, "localhost"});
  options.listen = {asio::ip::make_address(host), 0};
  options.cert_pem = r.certificate.cert_pem;
  options.key_pem = r.certificate.key_pem;
  r.server = Server::start(std::move(ex), std::move(options));
  // The real port is known only once the server listens.
  r.url = p2p::parse_relay_url(r.server->url());
  r.trust.add_pem(r.certificate.cert_pem);
  return r;
}

}  // namespace lumora::relay::testing
