#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/io_runner.hpp"
#include "cdn_server.hpp"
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
// The live streams' CDN: no subdomain of the site and no companion host, known
// only through DoH, as the site's stream hosts are.
inline constexpr const char* kCdnHost = "pull-flv.kivcdn.test";
// An advertiser's host, unrelated to the site, served by the CDN's server too.
inline constexpr const char* kAdsHost = "ads.kivads.test";
inline constexpr const char* kCdnAddress = "127.0.0.11";  // the demo's; tests take a random one

struct WorldOptions {
  // Empty: a random loopback address, so that worlds of tests running side by
  // side do not meet. The site listens on port 443 there, as origins carry no port.
  std::string siteAddress;
  bool fixedSite = false;      // serve the fixed fallback site on 127.0.0.1:443
  std::string cdnAddress;      // empty: a random loopback address; port 443 there
  bool featuredMatch = false;  // the entry page plays the live match, as the demo's does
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
  const std::string& cdnAddress() const { return cdnAddress_; }
  CdnServer& cdn() const { return *cdn_; }
  boost::asio::any_io_executor executor() { return runner_.executor(); }

  // The bootstrap zone: the domain record a CNAME to the site host, the address
  // record listing the site's address; and the CDN host's address.
  Zone defaultZone() const;
  void setZone(const Zone& zone);

  // Stands the CDN up anew on `address` (a fresh random one when empty; its own
  // address restarts it in place). Its open streams end, and the DoH answer for
  // kCdnHost, when the zone has one, names the new address. Call it from the
  // test's thread; what cdn() gave before names the old server.
  void moveCdn(std::string address = {});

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
  IssuedCertificate cdnCertificate_;
  std::string cdnAddress_;
  std::shared_ptr<CdnServer> cdn_;
  Zone zone_;
};

}  // namespace kiv::testworld
