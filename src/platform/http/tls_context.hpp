#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

namespace kiv {

// A client TLS context that trusts the system's roots and, when given, one more
// CA file (the test world's), and verifies peers. Callers asking for the same CA
// file while an earlier context lives get that one: it is never changed after
// it is made.
std::shared_ptr<boost::asio::ssl::context> makeClientTlsContext(const std::string& extraCaFile);

}  // namespace kiv
