#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

namespace kiv {

// A client TLS context that trusts the system's roots and, when given, one more
// CA file (the test world's), and verifies peers.
std::shared_ptr<boost::asio::ssl::context> makeClientTlsContext(const std::string& extraCaFile);

}  // namespace kiv
