#pragma once

#include <memory>
#include <string>

#include "https_server.hpp"

namespace kiv::testworld {

// The streaming site as the client reaches it: one HTTPS server for the site
// host, its subdomains and the companion hosts, on an address only DoH knows.
//   /          the entry page; with featuredMatch, the live match plays in it
//   /api/ping  a JSON answer naming the Host it was asked for
//   /go-sub    a redirect to the same API on a subdomain
//   /slow      answers after two seconds
//   /player/mpegts.js  the player library, mpegts.js from npm
//   anything else: 404
std::shared_ptr<HttpsServer> startSiteServer(boost::asio::any_io_executor executor,
                                             const std::string& address, unsigned short port,
                                             const IssuedCertificate& certificate,
                                             const std::string& siteHost,
                                             bool featuredMatch = false);

// The fixed fallback site, reached through the system resolver as localhost.
std::shared_ptr<HttpsServer> startFixedSiteServer(boost::asio::any_io_executor executor,
                                                  unsigned short port,
                                                  const IssuedCertificate& certificate);

}  // namespace kiv::testworld
