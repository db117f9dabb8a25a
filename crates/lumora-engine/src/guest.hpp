// The requesting side of the peer protocols: one open connection to another computer on
// which every operation is one request/response exchange on a stream of its own.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/io.hpp"
#include "core/task.hpp"
#include "p2p/connection.hpp"
#include "p2p/endpoint.hpp"
#include "proto.hpp"
#include "protocols.hpp"

namespace lumora::guest {

inline constexpr std::string_view family_alpn = proto::family_alpn;
inline constexpr std::string_view zadud_alpn = proto::zadud_alpn;

// The text of a connection closed with this code by the other side, whatever its reason.
inline constexpr std::string_view revoked_text = "access revoked by the owner";
inline constexpr std::uint64_t revoked_code = proto::refused_code;

// The largest share index a member may announce.
inline constexpr std::uint64_t max_index = std::uint64_t{128} << 20;

// A verified share index.
struct Index {
  std::vector<proto::Entry> entries;
  proto::Bytes32 hash{};
  bool complete = false;
};

// One answered exchange: the response, and the stream on which any raw bytes follow.
struct Exchange {
  proto::Response response;
  std::shared_ptr<p2p::RecvStream> recv;
};

// Where Guest::read puts the file's bytes: complete writes in order, one flush at the end.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual core::Task<void> write(std::span<const std::uint8_t> data) = 0;
  virtual core::Task<void> flush() = 0;
};

// Called after each chunk with the bytes of this read written so far.
using Progress = std::function<void(std::uint64_t)>;

// Shared by reference counting; releasing the last holder drops the connection. It holds
// no other state, sets no time-out and retries nothing; operations may run concurrently.
class Guest : public std::enable_shared_from_this<Guest> {
 public:
  Guest(std::shared_ptr<p2p::Endpoint> endpoint, std::shared_ptr<p2p::Connection> conn)
      : endpoint_(std::move(endpoint)), conn_(std::move(conn)) {}

  // A family member from its registry record's `node` and `relays` texts.
  static core::Task<std::shared_ptr<Guest>> family_node(std::shared_ptr<p2p::Endpoint> endpoint,
                                                        std::string_view node,
                                                        std::span<const std::string> relays);
  static core::Task<std::shared_ptr<Guest>> family(std::shared_ptr<p2p::Endpoint> endpoint,
                                                   p2p::Addr addr);
  // Any protocol of ours, e.g. the share protocol (whose first exchange is a Hello).
  static core::Task<std::shared_ptr<Guest>> connect(std::shared_ptr<p2p::Endpoint> endpoint,
                                                    p2p::Addr addr, std::string alpn);

  // A Response::Error answer fails with exactly its text.
  core::Task<Exchange> call(proto::Request request);

  core::Task<std::vector<proto::ZadudInfo>> shares();
  // Nothing when the member says `known` is still current.
  core::Task<std::optional<Index>> index(std::string zadud, std::optional<proto::Bytes32> known);
  core::Task<proto::Entry> stat(std::string path);
  // Copies the file's bytes into `out`; returns how many.
  core::Task<std::uint64_t> read(std::string path, std::uint64_t offset,
                                 std::optional<std::uint64_t> max, proto::Version version,
                                 Sink& out, Progress progress = {});
  core::Task<void> chat(proto::Chat chat);
  core::Task<proto::Response::Blob> blob(std::optional<std::string> owner, std::string path,
                                         proto::Version version);

  bool is_closed() const;
  const std::shared_ptr<p2p::Connection>& connection() const { return conn_; }
  const std::shared_ptr<p2p::Endpoint>& endpoint() const { return endpoint_; }

 private:
  core::Task<proto::Response> exchange(proto::Request request);

  std::shared_ptr<p2p::Endpoint> endpoint_;
  std::shared_ptr<p2p::Connection> conn_;
};

// The readable reason of a closed connection.
std::string reason(const p2p::CloseReason& why);
// When the connection has a close reason, an error whose whole message is that reason;
// otherwise `error` unchanged.
std::exception_ptr explain(const p2p::Connection& conn, std::exception_ptr error);
std::exception_ptr explain(const Guest& guest, std::exception_ptr error);

}  // namespace lumora::guest
