#pragma once

#include <boost/asio/awaitable.hpp>

#include "https_server.hpp"

namespace kiv::testworld {

// Answers the site's /flow/ requests, whose bodies are made as they are sent:
// - /flow/events?n=N&every=MS: an event stream of N events, MS apart, each
//   `data: {"n":i,"at":<sent, ms since the epoch>}`;
// - /flow/bytes?size=N[&rate=B]: N bytes of a repeating pattern, at B bytes a
//   second when given, with their length;
// - /flow/text?size=N: N bytes of text as a script, compressed with the best of
//   br, zstd and gzip that the request offers.
// Gives false, having written nothing, for any other request.
boost::asio::awaitable<bool> answerSiteFlow(TlsSocket& socket, const ServerRequest& request,
                                            const SeenRequest& seen);

// The text /flow/text sends, before compression.
std::string flowText(std::size_t size);

// `text` in one content coding: "gzip", "deflate" (zlib-wrapped), "br" or "zstd".
std::string encodeBody(const std::string& coding, const std::string& text);

}  // namespace kiv::testworld
