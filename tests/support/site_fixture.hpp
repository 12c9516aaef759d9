#pragma once

#include <memory>
#include <string>

#include "alidns/dns_service.hpp"
#include "platform/settings.hpp"
#include "support/doh_fixture.hpp"

namespace kiv::test {

// A DNS service that has found the test site's endpoint through DoH, so that
// its bound client reaches the site at its loopback address.
class SiteFixture : public DohFixture {
 protected:
  SiteFixture() {
    dns = std::make_shared<DnsService>(
        context.get_executor(), loadSettingsFrom(world.settingsFile()).settings, preferences);
    runSync(context, dns->setupAliDnsClient());
    runSync(context, dns->runAliDnsBootstrap());
  }

  static std::string site(const std::string& path) {
    return std::string("https://") + testworld::kSiteHost + path;
  }

  int siteRequestsFor(const std::string& target) const {
    int count = 0;
    for (const auto& seen : world.site().seenRequests()) count += seen.target == target;
    return count;
  }

  std::shared_ptr<DnsService> dns;
};

}  // namespace kiv::test
