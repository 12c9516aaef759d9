#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>

namespace kiv {

// Bytes that crossed a tunnel, each way.
struct TunnelBytes {
  std::uint64_t outbound = 0;  // from the first socket to the second
  std::uint64_t inbound = 0;
};

// Copies bytes both ways between two connected sockets until both directions
// have ended. The end of one direction goes on as a half-close, so a peer that
// stops sending still gets its answer; a failure either way closes both.
// Nothing is parsed and nothing waits: each read goes out whole before the next.
boost::asio::awaitable<TunnelBytes> relayTunnel(boost::asio::ip::tcp::socket& first,
                                                boost::asio::ip::tcp::socket& second);

}  // namespace kiv
