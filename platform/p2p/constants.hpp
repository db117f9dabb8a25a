// The peer-to-peer layer's own constants: close codes and reasons it sends, and the limits
// it holds peers to.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lumora::p2p {

// Application close codes and reasons of the layer itself (protocols define their own).
namespace close_code {
inline constexpr std::uint64_t normal = 0;
}  // namespace close_code
namespace close_reason {
inline constexpr std::string_view endpoint_closed = "endpoint closed";
inline constexpr std::string_view connect_cancelled = "connect cancelled";
inline constexpr std::string_view unknown_protocol = "unknown protocol";
inline constexpr std::string_view internal_error = "internal error";
}  // namespace close_reason

namespace limits {
// Our connection ids; a short-header packet's id is read with this length.
inline constexpr std::size_t cid_len = 16;
// Connections, open and half-open, one endpoint keeps at once.
inline constexpr std::size_t max_connections = 4096;
// Half-open connections one source may have; more Initials from it are dropped. A source
// is an address (its /64 for IPv6), whatever ports it sends from.
inline constexpr std::size_t half_open_per_source = 16;
// Connections that no protocol handler has admitted yet, half-open ones included, that one
// source may have.
inline constexpr std::size_t unadmitted_per_source = 64;
// What a peer may send before it is admitted: enough for a first request. Admission raises
// it to the endpoint's windows.
inline constexpr std::uint64_t unadmitted_stream_window = 16 * 1024;
inline constexpr std::uint64_t unadmitted_connection_window = 64 * 1024;
// Slots of the table that only admitted connections may take.
inline constexpr std::size_t admitted_reserve = 1024;
// Half-open connections beyond which a client must prove its address with a Retry token.
inline constexpr std::size_t half_open_before_retry = 64;
// How long a Retry token is good for.
inline constexpr std::chrono::seconds retry_token_lifetime{10};
// One write pass: the GSO batch (the largest UDP datagram) and its segments.
inline constexpr std::size_t tx_capacity = 65000;
inline constexpr std::size_t max_segments = 64;
inline constexpr int packets_per_pass = 512;
// The largest packet sent before the handshake is over, whatever the path carries.
inline constexpr std::size_t handshake_udp_payload = 1452;
// Peers reached through relays that the endpoint names at once; a relayed peer with no
// connection is forgotten after relay_peer_idle.
inline constexpr std::size_t max_relay_peers = 8192;
inline constexpr std::chrono::seconds relay_peer_idle{60};
}  // namespace limits

}  // namespace lumora::p2p
