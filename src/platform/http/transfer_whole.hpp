#pragma once

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <limits>

namespace kiv {

// A completion condition for asio::async_write that hands the stream everything
// left in each call. Asio's own transfer_all hands it at most 64 KB at a time, so
// a 64 KB message with its frame head, or its TLS records' overhead, would take two
// system calls with a turn of the loop between them.
struct TransferWhole {
  std::size_t operator()(const boost::system::error_code& ec, std::size_t) const {
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
  }
};

}  // namespace kiv
