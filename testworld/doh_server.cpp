/*
 * Serves signed DNS queries over HTTPS and answers in JSON from an in-memory zone, with faults
 * that can be set per name. A request is counted, then its signature and timestamp are checked,
 * then any fault for the name is applied, and only then is the zone searched. Zone and fault
 * lookups use a folded form of the name, while counts and the signature use the name exactly as
 * sent. One mutex guards zone, faults and counts, so they can be changed while requests are being
 * served.
 */
#include "doh_server.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "platform/sha256.hpp"

namespace kiv::testworld {
namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

namespace {

std::string zoneKey(std::string name) {
  name = toLower(name);
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

// Accepts a mnemonic in any case or a number, so "aaaa" and "28" both give 28. Text that is
// neither, such as "TXT" or an empty value, gives -1.
int typeCodeOf(const std::string& type) {
  auto upper = toUpper(type);
  if (upper == "A") return 1;
  if (upper == "CNAME") return 5;
  if (upper == "AAAA") return 28;
  try {
    return std::stoi(type);
  } catch (...) {
    return -1;
  }
}

}  // namespace

DohServer::DohServer(asio::any_io_executor executor, const std::string& address,
                     const IssuedCertificate& certificate, DohAccount account)
    : executor_(executor), account_(std::move(account)) {
  // The handler captures a bare this, so the object must outlive any request the server still
  // passes to it.
  server_ = HttpsServer::start(
      executor, address, 0, &certificate,
      [this](const ServerRequest& request, const SeenRequest&) { return handle(request); });
}

std::string DohServer::endpointUrl() const {
  // The port is read back from the server because the constructor passes 0 instead of a fixed
  // number.
  return "https://" + server_->address() + ":" + std::to_string(server_->port()) + "/resolve";
}

void DohServer::setZone(Zone zone) {
  std::lock_guard lock(mutex_);
  zone_.clear();
  // Names that fold to the same key replace one another, and the last in map order wins; their
  // records are not merged.
  for (auto& [name, records] : zone) zone_[zoneKey(name)] = records;
}

void DohServer::setBehavior(const std::string& name, NameBehavior behavior) {
  std::lock_guard lock(mutex_);
  behaviors_[zoneKey(name)] = behavior;
}

void DohServer::clearBehaviors() {
  std::lock_guard lock(mutex_);
  behaviors_.clear();
}

int DohServer::queryCount(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = queries_.find(name);
  return it == queries_.end() ? 0 : it->second;
}

int DohServer::totalQueries() const {
  std::lock_guard lock(mutex_);
  int total = 0;
  for (auto& [name, count] : queries_) total += count;
  return total;
}

void DohServer::stop() {
  server_->stop();
}

asio::awaitable<ServerResponse> DohServer::handle(const ServerRequest& request) {
  auto parsed = boost::urls::parse_origin_form(request.target());
  if (!parsed || parsed->path() != "/resolve") {
    co_return textResponse(request, http::status::not_found, "text/plain", "not found");
  }
  std::map<std::string, std::string> params;
  // When a parameter is repeated, the last value wins.
  for (auto param : parsed->params()) params[param.key] = param.value;
  std::string name = params["name"];
  // The behavior is copied out under the lock, so the mutex is free during the waits below and a
  // later change does not affect this request.
  NameBehavior behavior;
  {
    std::lock_guard lock(mutex_);
    ++queries_[name];
    if (auto it = behaviors_.find(zoneKey(name)); it != behaviors_.end()) behavior = it->second;
  }

  // The hash covers the timestamp text and the name exactly as received, so the client must sign
  // the same spelling it sends.
  std::string expectedKey = sha256Hex(account_.accountId + account_.accessKeySecret + params["ts"] +
                                      name + account_.accessKeyId);
  // A missing or unreadable timestamp stays 0, which is far outside the allowed skew and so ends
  // in the 403. With the clock at 1000, 700 still passes and 699 does not.
  long long ts = 0;
  try {
    ts = std::stoll(params["ts"]);
  } catch (...) {
  }
  auto now =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::wallNow().time_since_epoch()).count();
  bool fresh = std::llabs(now - ts) <= kMaxClockSkew.count();
  if (params["uid"] != account_.accountId || params["ak"] != account_.accessKeyId ||
      params["key"] != expectedKey || !fresh) {
    co_return textResponse(request, http::status::forbidden, "application/json",
                           R"({"code":"InvalidSignature"})");
  }

  // Faults apply only past the signature check, so a badly signed query gets its 403 at once. A
  // delay combines with the faults below, of which the first one set decides the reply.
  if (behavior.delay.count() > 0 || behavior.silent) {
    asio::steady_timer wait(executor_, behavior.silent ? std::chrono::hours(1) : behavior.delay);
    co_await wait.async_wait(asio::use_awaitable);
  }
  if (behavior.failStatus) {
    co_return textResponse(request, static_cast<http::status>(*behavior.failStatus), "text/plain",
                           "failure");
  }
  if (behavior.nonJson)
    co_return textResponse(request, http::status::ok, "text/html", "<html>busy</html>");
  if (behavior.jsonArray)
    co_return textResponse(request, http::status::ok, "application/json", "[1,2]");
  co_return textResponse(request, http::status::ok, "application/json",
                         answerFor(name, typeCodeOf(params["type"]), behavior.cnameOnly));
}

// Takes the mutex itself, so the caller must not hold it.
std::string DohServer::answerFor(const std::string& name, int typeCode, bool cnameOnly) const {
  std::lock_guard lock(mutex_);
  Json answer = Json::array();
  auto add = [&](const std::string& owner, const ZoneRecord& record) {
    Json element{{"name", owner + "."}, {"type", record.type}, {"data", record.data}};
    if (record.ttl) element["TTL"] = *record.ttl;
    answer.push_back(element);
  };
  std::string owner = zoneKey(name);
  // Follow CNAMEs the way a recursive resolver does, unless told not to.
  for (int step = 0; step < 10; ++step) {
    // For www aliased to edge, an address query adds the CNAME in the first step and edge's
    // address records in the second, then stops. The step limit ends an alias loop after ten
    // elements.
    auto it = zone_.find(owner);
    if (it == zone_.end()) break;
    const ZoneRecord* alias = nullptr;
    bool matched = false;
    for (const auto& record : it->second) {
      if (record.type == typeCode) {
        add(owner, record);
        matched = true;
      }
      if (record.type == 5 && !alias) alias = &record;
    }
    // A direct match ends the walk, so a CNAME query returns the alias itself without following
    // it.
    if (matched || !alias) break;
    add(owner, *alias);
    if (cnameOnly) break;
    owner = zoneKey(alias->data);
  }
  // Status depends only on the name asked for: 3 (no such name) if the zone lacks it, otherwise 0,
  // even when no record fits the type and Answer is left out.
  bool known = zone_.count(zoneKey(name)) > 0;
  Json body{{"Status", known ? 0 : 3},
            {"TC", false},
            {"RD", true},
            {"RA", true},
            {"AD", false},
            {"CD", false},
            {"Question", {{"name", zoneKey(name) + "."}, {"type", typeCode}}}};
  if (!answer.empty()) body["Answer"] = answer;
  return body.dump();
}

}  // namespace kiv::testworld
