#include "world.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

namespace kiv::testworld {
namespace {

std::string randomHex(std::size_t length) {
  std::random_device device;
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text += "0123456789abcdef"[device() % 16];
  return text;
}

}  // namespace

World::World(const std::filesystem::path& folder)
    : account_{"246810", "246810_13579246801357924", randomHex(32)} {
  std::filesystem::create_directories(folder);
  caFile_ = folder / "test-ca.pem";
  ca_.writeCertificate(caFile_);
  auto dohCertificate = ca_.issue({}, {kDohAddress1, kDohAddress2});
  doh1_ = std::make_unique<DohServer>(runner_.executor(), kDohAddress1, dohCertificate, account_);
  doh2_ = std::make_unique<DohServer>(runner_.executor(), kDohAddress2, dohCertificate, account_);
  setZone(defaultZone());
  runner_.start();

  nlohmann::ordered_json settings{
      {"dohAccountId", account_.accountId},
      {"dohAccessKeyId", account_.accessKeyId},
      {"dohAccessKeySecret", account_.accessKeySecret},
      {"dohEndpoints", {doh1_->endpointUrl(), doh2_->endpointUrl()}},
      {"bootstrapDomainRecord", kDomainRecord},
      {"bootstrapAddressRecord", kAddressRecord},
      {"companionHosts", {kPlayerHost, kImHost}},
      {"extraCaFile", caFile_.string()},
  };
  settingsFile_ = folder / "settings.json";
  std::ofstream file(settingsFile_);
  file << settings.dump(2) << "\n";
  std::filesystem::permissions(settingsFile_, std::filesystem::perms::owner_read |
                                                  std::filesystem::perms::owner_write);
}

World::~World() {
  doh1_->stop();
  doh2_->stop();
  runner_.stop();
}

Zone World::defaultZone() {
  return {
      {kDomainRecord, {{5, std::string(kSiteHost) + ".", 120}}},
      {kAddressRecord, {{1, kSiteAddress, 300}}},
  };
}

void World::setZone(const Zone& zone) {
  doh1_->setZone(zone);
  doh2_->setZone(zone);
}

}  // namespace kiv::testworld
