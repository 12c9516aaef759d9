/*
 * Builds the servers around the client on loopback addresses and describes them to it in a
 * settings file. The constructor picks the addresses, issues certificates from its own CA, starts
 * the servers on one runner's executor and writes settings.json last, so whoever finds a new one
 * can count on the steps before it. zone_ keeps the zone last given to both DoH servers; moveCdn
 * changes its CDN record and hands it out again.
 */
#include "world.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "site_server.hpp"

namespace kiv::testworld {
namespace {

std::string randomHex(std::size_t length) {
  std::random_device device;
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text += "0123456789abcdef"[device() % 16];
  return text;
}

// The second number runs from 100 to 199, the third from 0 to 249 and the last from 2 to 251. This
// keeps clear of the fixed 127.0.0.x addresses of the DoH servers and the fallback site.
std::string randomLoopbackAddress() {
  std::random_device device;
  return "127." + std::to_string(100 + device() % 100) + "." + std::to_string(device() % 250) +
         "." + std::to_string(2 + device() % 250);
}

// Draws until the address differs: the site and the CDN both use port 443, so they can't share
// one.
std::string randomLoopbackAddressBut(const std::string& taken) {
  std::string address;
  do address = randomLoopbackAddress();
  while (address == taken);
  return address;
}

}  // namespace

// Members are initialised in the order the class declares them, and siteAddress_ stands before
// cdnAddress_ there, so it is already set when the CDN's address is drawn. A CDN address given in
// the options is taken without comparing.
World::World(const std::filesystem::path& folder, WorldOptions options)
    : account_{"246810", "246810_13579246801357924", randomHex(32)},
      siteAddress_(options.siteAddress.empty() ? randomLoopbackAddress() : options.siteAddress),
      cdnAddress_(options.cdnAddress.empty() ? randomLoopbackAddressBut(siteAddress_)
                                             : options.cdnAddress) {
  std::filesystem::create_directories(folder);
  caFile_ = folder / "test-ca.pem";
  ca_.writeCertificate(caFile_);
  // The DoH servers are reached by address, so their certificate lists IP addresses and no names.
  auto dohCertificate = ca_.issue({}, {kDohAddress1, kDohAddress2});
  doh1_ = std::make_unique<DohServer>(runner_.executor(), kDohAddress1, dohCertificate, account_);
  doh2_ = std::make_unique<DohServer>(runner_.executor(), kDohAddress2, dohCertificate, account_);
  // Needs both DoH servers to exist, as setZone passes the zone on to them.
  setZone(defaultZone());
  std::string site = kSiteHost;
  auto siteCertificate = ca_.issue({site, "*." + site, kPlayerHost, kImHost}, {});
  site_ = startSiteServer(runner_.executor(), siteAddress_, 443, siteCertificate, site,
                          options.featuredMatch);
  // Kept as a member because moveCdn starts the next CDN server with the same certificate.
  cdnCertificate_ = ca_.issue({kCdnHost, kAdsHost}, {});
  cdn_ = CdnServer::start(runner_.executor(), cdnAddress_, cdnCertificate_);
  if (options.fixedSite) {
    fixedSite_ =
        startFixedSiteServer(runner_.executor(), 443, ca_.issue({"localhost"}, {"127.0.0.1"}));
  }
  runner_.start();

  nlohmann::ordered_json settings{
      {"dohAccountId", account_.accountId},
      {"dohAccessKeyId", account_.accessKeyId},
      {"dohAccessKeySecret", account_.accessKeySecret},
      {"dohEndpoints", {doh1_->endpointUrl(), doh2_->endpointUrl()}},
      {"bootstrapDomainRecord", kDomainRecord},
      {"bootstrapAddressRecord", kAddressRecord},
      {"companionHosts", {kPlayerHost, kImHost}},
      {"playerSiteDomain", kPlayerSiteDomain},
      {"fixedSiteUrl", kFixedSiteUrl},
      {"extraCaFile", caFile_.string()},
  };
  // Written aside and renamed, so that whoever waits for the file reads it whole.
  settingsFile_ = folder / "settings.json";
  auto partial = folder / "settings.json.partial";
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the file is renamed. The file holds the account's secret, hence the owner-only permissions
  // that follow.
  std::ofstream(partial) << settings.dump(2) << "\n";
  std::filesystem::permissions(
      partial, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::rename(partial, settingsFile_);
}

// Stops the servers while the runner still runs, and the runner last. The fallback site exists
// only when the options asked for it.
World::~World() {
  doh1_->stop();
  doh2_->stop();
  site_->stop();
  cdn_->stop();
  if (fixedSite_) fixedSite_->stop();
  runner_.stop();
}

Zone World::defaultZone() const {
  // In DNS, type 5 is a CNAME and type 1 an IPv4 address. The dot after the site host marks the
  // name as complete.
  return {
      {kDomainRecord, {{5, std::string(kSiteHost) + ".", 120}}},
      {kAddressRecord, {{1, siteAddress_, 300}}},
      {kCdnHost, {{1, cdnAddress_, 300}}},
      {kAdsHost, {{1, cdnAddress_, 300}}},
  };
}

void World::setZone(const Zone& zone) {
  zone_ = zone;
  doh1_->setZone(zone);
  doh2_->setZone(zone);
}

void World::moveCdn(std::string address) {
  if (address.empty()) address = randomLoopbackAddressBut(cdnAddress_);
  // The old server stops before the new one starts, so that the same address and port can be used
  // again.
  cdn_->stop();
  cdnAddress_ = std::move(address);
  cdn_ = CdnServer::start(runner_.executor(), cdnAddress_, cdnCertificate_);
  auto record = zone_.find(kCdnHost);
  // A zone set without the CDN's name stays as it is: the server moves, but no DoH answer is added
  // for it.
  if (record == zone_.end()) return;
  record->second = {{1, cdnAddress_, 300}};
  setZone(zone_);
}

}  // namespace kiv::testworld
