#include "alidns/ali_dns_record.hpp"

#include <stdexcept>

#include "base/clock.hpp"

namespace kiv {
namespace {

const Json& member(const Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key)) {
    throw std::invalid_argument(std::string("record lacks \"") + key + "\"");
  }
  return object.at(key);
}

[[noreturn]] void wrongKind(const char* key, const char* expected) {
  throw std::invalid_argument(std::string("record \"") + key + "\" is not " + expected);
}

std::string text(const Json& object, const char* key) {
  const auto& value = member(object, key);
  if (!value.is_string()) wrongKind(key, "a string");
  return value.get<std::string>();
}

// A number written as 60.0 is refused, as is the text "60"; the value has to be a JSON integer.
std::int64_t integer(const Json& object, const char* key) {
  const auto& value = member(object, key);
  if (!value.is_number_integer()) wrongKind(key, "an integer");
  return value.get<std::int64_t>();
}

}  // namespace

bool AliDnsRecord::expired() const {
  return Clock::wallNow() > expireAt;
}

Json AliDnsRecord::toJson() const {
  Json ipList = Json::array();
  for (const auto& ip : ips) ipList.push_back(ip);
  return Json{{"host", host},
              {"type", type},
              {"ips", ipList},
              {"ttl", ttl},
              {"expireAt", toEpochMs(expireAt)}};
}

AliDnsRecord AliDnsRecord::fromJson(const Json& object) {
  AliDnsRecord record;
  record.host = text(object, "host");
  record.type = text(object, "type");
  const auto& ipList = member(object, "ips");
  if (!ipList.is_array()) wrongKind("ips", "an array");
  for (const auto& ip : ipList) record.ips.push_back(jsonAsText(ip));
  record.ttl = integer(object, "ttl");
  record.expireAt = fromEpochMs(integer(object, "expireAt"));
  return record;
}

}  // namespace kiv
