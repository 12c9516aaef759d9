#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace kiv {

// One DoH answer for one name and record type.
struct AliDnsRecord {
  std::string host;
  std::string type;              // as it was asked for, letter case kept
  std::vector<std::string> ips;  // addresses for A, target names for CNAME
  std::int64_t ttl = 60;
  std::chrono::system_clock::time_point expireAt;
  // Handed out from a stored answer past maxStale because the service gave
  // nothing; never part of the stored form.
  bool lastResort = false;

  bool expired() const;
  AliDnsRecord copyWith() const { return *this; }
  Json toJson() const;
  // Throws std::invalid_argument naming the member that is missing or of the wrong kind.
  static AliDnsRecord fromJson(const Json& object);

  bool operator==(const AliDnsRecord&) const = default;
};

}  // namespace kiv
