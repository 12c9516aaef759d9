#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "https_server.hpp"

namespace kiv::testworld {

struct ZoneRecord {
  int type;  // 1 A, 5 CNAME, 28 AAAA
  std::string data;
  std::optional<int> ttl = 60;
};

// A name's records, looked up without regard to letter case or a trailing dot.
using Zone = std::map<std::string, std::vector<ZoneRecord>>;

// How an endpoint misbehaves for one name.
struct NameBehavior {
  std::chrono::milliseconds delay{0};
  std::optional<unsigned> failStatus;
  bool nonJson = false;
  bool jsonArray = false;
  bool cnameOnly = false;  // an A query gets the CNAME element only, not the target's addresses
  bool silent = false;     // read the query, never answer
};

struct DohAccount {
  std::string accountId;
  std::string accessKeyId;
  std::string accessKeySecret;
};

// One JSON DoH endpoint of the service: checks the signature, answers from a zone.
class DohServer {
 public:
  static constexpr auto kMaxClockSkew = std::chrono::seconds(300);

  DohServer(boost::asio::any_io_executor executor, const std::string& address,
            const IssuedCertificate& certificate, DohAccount account);

  std::string endpointUrl() const;
  void setZone(Zone zone);
  void setBehavior(const std::string& name, NameBehavior behavior);
  void clearBehaviors();
  // Queries received per name (as asked), signature checked or not.
  int queryCount(const std::string& name) const;
  int totalQueries() const;
  void stop();
  HttpsServer& server() { return *server_; }

 private:
  boost::asio::awaitable<ServerResponse> handle(const ServerRequest& request);
  std::string answerFor(const std::string& name, int typeCode, bool cnameOnly) const;

  boost::asio::any_io_executor executor_;
  DohAccount account_;
  std::shared_ptr<HttpsServer> server_;
  mutable std::mutex mutex_;
  Zone zone_;
  std::map<std::string, NameBehavior> behaviors_;
  std::map<std::string, int> queries_;
};

}  // namespace kiv::testworld
