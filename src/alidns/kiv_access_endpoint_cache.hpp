#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace kiv {

class Preferences;

// The stored form of the access endpoint: the last good host and address.
struct KivAccessEndpointSnapshot {
  std::string host;
  std::string ip;
  std::int64_t savedAtMs = 0;

  Json toJson() const;
  // Nothing when host or address is blank; throws std::invalid_argument when
  // a member holds a value of the wrong kind.
  static std::optional<KivAccessEndpointSnapshot> fromJson(const Json& object);
};

class KivAccessEndpointCacheStore {
 public:
  virtual ~KivAccessEndpointCacheStore() = default;
  virtual boost::asio::awaitable<std::optional<KivAccessEndpointSnapshot>> load() = 0;
  virtual boost::asio::awaitable<void> save(std::string host, std::string ip) = 0;
};

// Keeps the snapshot as JSON text under one preferences key.
class SharedPrefsKivAccessEndpointCacheStore : public KivAccessEndpointCacheStore {
 public:
  SharedPrefsKivAccessEndpointCacheStore(Preferences& preferences, std::string key);

  // A stored text that does not parse counts as no snapshot, and so does one
  // whose address is not an IPv4 address (logged).
  boost::asio::awaitable<std::optional<KivAccessEndpointSnapshot>> load() override;
  // Stores nothing when host or address is blank.
  boost::asio::awaitable<void> save(std::string host, std::string ip) override;

 private:
  Preferences& preferences_;
  std::string key_;
};

}  // namespace kiv
