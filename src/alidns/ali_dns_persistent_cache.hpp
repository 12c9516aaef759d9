#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "alidns/ali_dns_record.hpp"
#include "base/ordered_map.hpp"

namespace kiv {

class Preferences;

using AliDnsRecordMap = OrderedMap<AliDnsRecord>;

// Where DoH answers are kept between runs.
class AliDnsCacheStore {
 public:
  virtual ~AliDnsCacheStore() = default;
  virtual boost::asio::awaitable<AliDnsRecordMap> load() = 0;
  virtual boost::asio::awaitable<void> save(AliDnsRecordMap records) = 0;
};

// Keeps the answers as one JSON object under one preferences key.
class SharedPrefsAliDnsCacheStore : public AliDnsCacheStore {
 public:
  SharedPrefsAliDnsCacheStore(Preferences& preferences, std::string key);

  // Fails as a whole only when the stored text is not a JSON object; a damaged
  // entry is skipped.
  boost::asio::awaitable<AliDnsRecordMap> load() override;
  boost::asio::awaitable<void> save(AliDnsRecordMap records) override;

 private:
  Preferences& preferences_;
  std::string key_;
};

}  // namespace kiv
