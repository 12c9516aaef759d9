#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace kiv::bench {

// A TCP relay that only passes bytes, in a process of its own: blocking reads
// and writes on two threads per connection, no Nagle, nothing parsed. What it
// adds to a round trip is the least any relay process adds on this machine,
// the floor under the proxy's own figure.
class BareRelayProcess {
 public:
  // Listens on a free port of `address` and relays each connection to `address`:`port`.
  BareRelayProcess(const std::string& address, unsigned short port,
                   const std::filesystem::path& folder);
  ~BareRelayProcess();
  BareRelayProcess(const BareRelayProcess&) = delete;
  BareRelayProcess& operator=(const BareRelayProcess&) = delete;

  unsigned short port() const { return port_; }

 private:
  pid_t pid_ = -1;
  unsigned short port_ = 0;
};

// The child's side of BareRelayProcess: reports its port on descriptor 3 and
// relays until killed.
int serveBareRelay(const std::string& address, const std::string& port);
inline constexpr const char* kServeBareRelayFlag = "--serve-bare-relay";

}  // namespace kiv::bench
