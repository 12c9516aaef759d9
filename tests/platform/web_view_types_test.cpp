/*
 * Runs a table of Chromium network error names through loadErrorTypeOf, builds a LoadError from
 * each, and compares its type, logged name and two verdicts with the row. The type alone does not
 * settle the verdicts: of the four rows typed other, two count as dead addresses and two as names
 * that do not say why.
 */
#include "platform/web_view_types.hpp"

#include <gtest/gtest.h>

namespace kiv {
namespace {

// What the shell decides from a network error name: its kind, whether the
// address is a dead end, and whether the name says why at all.
TEST(LoadErrorKinds, AreReadFromTheNetworkErrorName) {
  struct Case {
    std::string description;
    LoadErrorType type;
    std::string logged;
    bool deadAddress;
    // No row sets this together with deadAddress: a name that gives no cause is no proof against
    // the address.
    bool saysNotWhy;
  };
  const std::vector<Case> cases = {
      {"net::ERR_NAME_NOT_RESOLVED", LoadErrorType::hostLookup, "HOST_LOOKUP", false, false},
      {"net::ERR_CERT_AUTHORITY_INVALID", LoadErrorType::certificate, "CERTIFICATE", true, false},
      {"net::ERR_SSL_PROTOCOL_ERROR", LoadErrorType::certificate, "CERTIFICATE", true, false},
      {"net::ERR_CONNECTION_REFUSED", LoadErrorType::connect, "CONNECT", true, false},
      {"net::ERR_ADDRESS_UNREACHABLE", LoadErrorType::connect, "CONNECT", true, false},
      {"net::ERR_CONNECTION_RESET", LoadErrorType::other, "OTHER", true, false},
      {"net::ERR_EMPTY_RESPONSE", LoadErrorType::other, "OTHER", true, false},
      {"net::ERR_CONNECTION_TIMED_OUT", LoadErrorType::timeout, "TIMEOUT", false, false},
      {"net::ERR_TUNNEL_CONNECTION_FAILED", LoadErrorType::other, "OTHER", false, true},
      {"net::ERR_FAILED", LoadErrorType::other, "OTHER", false, true},
  };
  for (const auto& c : cases) {
    LoadError error{"https://www.kivsite.test/", loadErrorTypeOf(c.description), c.description};
    EXPECT_EQ(error.type, c.type) << c.description;
    EXPECT_EQ(loadErrorTypeName(error.type), c.logged) << c.description;
    EXPECT_EQ(error.isAtADeadAddress(), c.deadAddress) << c.description;
    EXPECT_EQ(error.saysNotWhy(), c.saysNotWhy) << c.description;
  }
  // No row above yields crash, so its logged name is checked on its own.
  EXPECT_EQ(loadErrorTypeName(LoadErrorType::crash), "CRASH");
}

}  // namespace
}  // namespace kiv
