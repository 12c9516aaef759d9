/*
 * Turns the last good host and address into JSON text under one preferences key and back. Loading
 * treats a missing, malformed or unusable text as no snapshot, so callers go on to their next
 * source without handling errors.
 */
#include "alidns/kiv_access_endpoint_cache.hpp"

#include <stdexcept>

#include "base/clock.hpp"
#include "base/kiv_log.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "platform/preferences.hpp"

namespace kiv {
namespace {

// A missing member reads as blank, which fromJson later turns into no snapshot; one of another
// kind, null included, throws.
std::string optionalText(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return "";
  if (!it->is_string())
    throw std::invalid_argument(std::string("snapshot \"") + key + "\" is not a string");
  return trim(it->get<std::string>());
}

}  // namespace

Json KivAccessEndpointSnapshot::toJson() const {
  return Json{{"host", host}, {"ip", ip}, {"savedAtMs", savedAtMs}};
}

std::optional<KivAccessEndpointSnapshot> KivAccessEndpointSnapshot::fromJson(const Json& object) {
  KivAccessEndpointSnapshot snapshot;
  snapshot.host = optionalText(object, "host");
  snapshot.ip = optionalText(object, "ip");
  if (auto it = object.find("savedAtMs"); it != object.end()) {
    // A missing time leaves 0, but a present one must be an integer, so 1.5 throws.
    if (!it->is_number_integer())
      throw std::invalid_argument("snapshot \"savedAtMs\" is not an integer");
    snapshot.savedAtMs = it->get<std::int64_t>();
  }
  // Checked after the kinds, so a wrongly typed member throws even when the host is blank.
  if (snapshot.host.empty() || snapshot.ip.empty()) return std::nullopt;
  return snapshot;
}

SharedPrefsKivAccessEndpointCacheStore::SharedPrefsKivAccessEndpointCacheStore(
    Preferences& preferences, std::string key)
    : preferences_(preferences), key_(std::move(key)) {}

boost::asio::awaitable<std::optional<KivAccessEndpointSnapshot>>
SharedPrefsKivAccessEndpointCacheStore::load() {
  auto stored = preferences_.getString(key_);
  if (!stored || stored->empty()) co_return std::nullopt;
  auto json = parseJson(*stored);
  if (!json || !json->is_object()) co_return std::nullopt;
  std::optional<KivAccessEndpointSnapshot> snapshot;
  try {
    snapshot = KivAccessEndpointSnapshot::fromJson(*json);
  } catch (const std::invalid_argument&) {
    // To the caller a member of the wrong kind means the same as no snapshot.
    co_return std::nullopt;
  }
  // The address goes into Chromium's --host-resolver-rules: anything but an
  // IPv4 address (say "1.2.3.4,MAP x y") would add rules of its own.
  if (snapshot && !isIpv4Literal(snapshot->ip)) {
    // Written as JSON text, so the rejected value stands quoted in the log.
    kivLogKey("[kiv] endpoint cache dropped: ip " + toJsonText(Json(snapshot->ip)) +
              " is not an IPv4 address");
    co_return std::nullopt;
  }
  co_return snapshot;
}

// The strings are taken by value because the endpoint spawns this detached, and the coroutine must
// own them.
boost::asio::awaitable<void> SharedPrefsKivAccessEndpointCacheStore::save(std::string host,
                                                                          std::string ip) {
  host = trim(host);
  ip = trim(ip);
  // Returning here leaves an earlier good snapshot in place instead of overwriting it with a blank
  // one.
  if (host.empty() || ip.empty()) co_return;
  KivAccessEndpointSnapshot snapshot{host, ip, toEpochMs(Clock::wallNow())};
  preferences_.setString(key_, toJsonText(snapshot.toJson()));
}

}  // namespace kiv
