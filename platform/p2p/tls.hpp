// Which certificates the p2p layer's TLS connections (to relays) accept.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace lumora::p2p {

// The system's certificate store is always trusted, and the host name always checked;
// these certificates are trusted besides it (for a private relay or a test's self-signed
// certificate). There is no way to turn verification off.
struct TlsTrust {
  // PEM text: CA certificates or self-signed server certificates.
  std::vector<std::string> extra_pem;

  TlsTrust& add_pem(std::string pem) {
    extra_pem.push_back(std::move(pem));
    return *this;
  }
};

}  // namespace lumora::p2p
