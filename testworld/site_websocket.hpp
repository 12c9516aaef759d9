#pragma once

#include <boost/asio/awaitable.hpp>

#include "https_server.hpp"

namespace kiv::testworld {

// The site's chat socket endpoint, on every host the site server answers:
//   /im-api/ws                   echoes each message, text as text, binary as binary
//   /im-api/ws/close-after-first closes with code 4000 "bye" after the first message
//   any other path               refuses the upgrade with 404
// Both speak the sub-protocols of kSiteSubprotocols and choose the first of that
// list the client offered, or none; each handshake it answers notes "ws <target>
// offered <the list as offered, or nothing>; chose <protocol, or nothing>".
// When an echo session ends, the server's notes get "ws <target> ended code=<code
// the client closed with, or none>" or "ws <target> failed: <error>"; the Origin
// and Cookie of each handshake are in the server's seen requests.
inline constexpr const char* kEchoSocketPath = "/im-api/ws";
inline constexpr const char* kClosingSocketPath = "/im-api/ws/close-after-first";
inline constexpr unsigned short kClosingSocketCode = 4000;
// In the site's order of preference, which need not be the client's.
inline constexpr const char* kSiteSubprotocols[] = {"v11.stomp", "v10.stomp"};

boost::asio::awaitable<void> answerSiteWebSocket(HttpsServer& server, TlsSocket& stream,
                                                 const ServerRequest& request,
                                                 const SeenRequest& seen);

}  // namespace kiv::testworld
