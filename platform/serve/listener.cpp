/*
 * Opens the listening TCP socket of a TLS server and feeds accepted sockets to a callback. Binding
 * happens in the constructor, so a bad address fails there and not in the accept loop. The loop
 * and a posted close each hold the acceptor by shared pointer, and the loop recognises a close by
 * finding the acceptor no longer open.
 */
#include "serve/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/log.hpp"

namespace lumora::serve {
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

asio::ssl::context tls_context(const std::string& cert_pem, const std::string& key_pem,
                               std::string_view what) {
  ssl::context ctx(ssl::context::tls_server);
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                  ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  error_code ec;
  ctx.use_certificate_chain(asio::buffer(cert_pem), ec);
  if (ec) throw core::Error(fmt::format("invalid {} certificate: {}", what, ec.message()));
  // Loaded after the certificate, so that OpenSSL can check the two against each other: a key that
  // does not match is reported as an invalid private key.
  ctx.use_private_key(asio::buffer(key_pem), ssl::context::pem, ec);
  if (ec) throw core::Error(fmt::format("invalid {} private key: {}", what, ec.message()));
  return ctx;
}

Listener::Listener(asio::any_io_executor ex, const tcp::endpoint& at, std::string target)
    : acceptor_(std::make_shared<tcp::acceptor>(ex)), target_(std::move(target)) {
  try {
    acceptor_->open(at.protocol());
    // Lets a restarted server bind its port while old connections still linger in TIME_WAIT.
    acceptor_->set_option(tcp::acceptor::reuse_address(true));
    acceptor_->bind(at);
    acceptor_->listen();
  } catch (const boost::system::system_error& e) {
    throw core::Error(fmt::format("cannot listen on {}:{}: {}", at.address().to_string(), at.port(),
                                  e.code().message()));
  }
  // Asked of the socket, so that port 0 becomes the real port in url().
  local_ = acceptor_->local_endpoint();
}

std::string Listener::url() const {
  auto a = local_.address();
  auto host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return fmt::format("https://{}:{}", host, local_.port());
}

core::Task<void> Listener::accept(std::function<bool(tcp::socket)> take) {
  constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
  // Local copies, so that the running loop no longer needs the listener itself.
  auto acceptor = acceptor_;
  auto target = target_;
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(acceptor->get_executor()),
                                                        tuple_awaitable);
    if (ec) {
      // A close during the pause below is noticed too: the next accept fails at once and the loop
      // ends here.
      if (!acceptor->is_open()) co_return;
      core::log::get(target)->warn("acceptation échouée : {}", ec.message());
      // Running out of descriptors must not turn into a busy loop.
      co_await core::sleep(std::chrono::milliseconds(100));
      continue;
    }
    if (!take(std::move(socket))) co_return;
  }
}

void Listener::close() {
  asio::post(acceptor_->get_executor(), [acceptor = acceptor_] {
    // Errors are dropped, which makes a second close harmless.
    error_code ec;
    acceptor->close(ec);
  });
}

}  // namespace lumora::serve
