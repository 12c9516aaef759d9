#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/io_runner.hpp"
#include "doh_server.hpp"
#include "test_ca.hpp"

namespace kiv::testworld {

// Names and addresses of the test world.
inline constexpr const char* kDohAddress1 = "127.0.0.41";
inline constexpr const char* kDohAddress2 = "127.0.0.42";
inline constexpr const char* kDomainRecord = "domain.boot.kivtest.example";
inline constexpr const char* kAddressRecord = "addr.boot.kivtest.example";
inline constexpr const char* kSiteHost = "www.kivsite.test";
inline constexpr const char* kSiteAddress = "127.0.0.10";
inline constexpr const char* kFixedSiteUrl = "https://localhost/";
inline constexpr const char* kPlayerHost = "player.kivplay.test";
inline constexpr const char* kPlayerSiteDomain = "kivplay.test";
inline constexpr const char* kImHost = "im.kivchat.test";

struct WorldOptions {
  // Empty: a random loopback address, so that worlds of tests running side by
  // side do not meet. The site listens on port 443 there, as origins carry no port.
  std::string siteAddress;
  bool fixedSite = false;  // serve the fixed fallback site on 127.0.0.1:443
};

// Everything outside the client, on loopback addresses, on its own thread.
class World {
 public:
  // Makes the CA, starts both DoH endpoints and the site, and writes the CA
  // file and a settings file that points the client here into `folder`.
  explicit World(const std::filesystem::path& folder, WorldOptions options = {});
  ~World();

  TestCa& ca() { return ca_; }
  DohServer& doh1() const { return *doh1_; }
  DohServer& doh2() const { return *doh2_; }
  const DohAccount& account() const { return account_; }
  const std::filesystem::path& caFile() const { return caFile_; }
  const std::filesystem::path& settingsFile() const { return settingsFile_; }
  const std::string& siteAddress() const { return siteAddress_; }
  HttpsServer& site() const { return *site_; }
  boost::asio::any_io_executor executor() { return runner_.executor(); }

  // The bootstrap zone: the domain record a CNAME to the site host, the address
  // record listing the site's address.
  Zone defaultZone() const;
  void setZone(const Zone& zone);

 private:
  IoRunner runner_;
  TestCa ca_;
  DohAccount account_;
  std::filesystem::path caFile_;
  std::filesystem::path settingsFile_;
  std::unique_ptr<DohServer> doh1_;
  std::unique_ptr<DohServer> doh2_;
  std::string siteAddress_;
  std::shared_ptr<HttpsServer> site_;
  std::shared_ptr<HttpsServer> fixedSite_;
};

}  // namespace kiv::testworld
