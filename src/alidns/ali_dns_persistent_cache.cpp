/*
 * Keeps the resolver's records as one JSON object, cache key to record, in a single preferences
 * entry.
 */
#include "alidns/ali_dns_persistent_cache.hpp"

#include <stdexcept>

#include "platform/preferences.hpp"

namespace kiv {

SharedPrefsAliDnsCacheStore::SharedPrefsAliDnsCacheStore(Preferences& preferences, std::string key)
    : preferences_(preferences), key_(std::move(key)) {}

boost::asio::awaitable<AliDnsRecordMap> SharedPrefsAliDnsCacheStore::load() {
  AliDnsRecordMap records;
  auto stored = preferences_.getString(key_);
  // Nothing stored yet is a normal start, not an error.
  if (!stored || stored->empty()) co_return records;
  auto json = parseJson(*stored);
  if (!json || !json->is_object()) {
    // Ends up in AliDnsClient::restore(), which logs it and goes on without stored answers.
    throw std::runtime_error("stored DoH answers under " + key_ + " are not a JSON object");
  }
  for (const auto& [cacheKey, value] : json->items()) {
    if (!value.is_object()) continue;
    try {
      records.set(cacheKey, AliDnsRecord::fromJson(value));
    } catch (const std::invalid_argument&) {
      // One damaged entry must not cost the others.
    }
  }
  co_return records;
}

boost::asio::awaitable<void> SharedPrefsAliDnsCacheStore::save(AliDnsRecordMap records) {
  Json object = Json::object();
  for (const auto& [cacheKey, record] : records) object[cacheKey] = record.toJson();
  // Replaces the whole entry, so a record left out of the map is gone from the store.
  preferences_.setString(key_, toJsonText(object));
  co_return;
}

}  // namespace kiv
