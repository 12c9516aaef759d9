#pragma once

#include <boost/asio/awaitable.hpp>
#include <ostream>

#include "platform/settings.hpp"

namespace kiv {

class DnsService;

// Runs the bootstrap chain once, step by step, and reports each step on `out`.
// Gives 0 when the site answered through its bound address, else the number of
// the step that failed.
boost::asio::awaitable<int> runDoctor(std::shared_ptr<DnsService> service, std::ostream& out);

}  // namespace kiv
