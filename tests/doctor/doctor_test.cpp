#include "doctor/doctor.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "alidns/dns_service.hpp"
#include "support/doh_fixture.hpp"

namespace kiv {
namespace {

class Doctor : public test::DohFixture {
 protected:
  int run() {
    // Settings are read and the service is built inside the run, after a test has changed the
    // world.
    auto settings = loadSettingsFrom(world.settingsFile()).settings;
    auto service = std::make_shared<DnsService>(context.get_executor(), settings, preferences);
    return test::runSync(context, runDoctor(service, report));
  }

  std::string text() const { return report.str(); }
  std::ostringstream report;
};

TEST_F(Doctor, HealthyWorldPassesEveryStep) {
  EXPECT_EQ(run(), 0) << text();
  EXPECT_NE(text().find(world.doh1().endpointUrl() + ": reached"), std::string::npos);
  EXPECT_NE(text().find("[3] endpoint: host www.kivsite.test bound to " + world.siteAddress()),
            std::string::npos);
  EXPECT_NE(text().find("[4] TLS to " + world.siteAddress() + ":443 verifies for www.kivsite.test"),
            std::string::npos);
  EXPECT_NE(text().find("[5] site https://www.kivsite.test?ref=ios answered HTTP 200"),
            std::string::npos);
  EXPECT_EQ(text().find(world.account().accessKeySecret), std::string::npos);
}

TEST_F(Doctor, DeadEndpointsFailTheFirstStep) {
  world.doh1().stop();
  world.doh2().stop();
  EXPECT_EQ(run(), 1);
  EXPECT_NE(text().find("NOT usable"), std::string::npos);
  EXPECT_NE(text().find("FAILED at step 1"), std::string::npos);
}

TEST_F(Doctor, OneDeadEndpointIsReportedButNotFatal) {
  world.doh1().stop();
  // The second endpoint still answers, so the first step passes with the dead one noted.
  EXPECT_EQ(run(), 0) << text();
  EXPECT_NE(text().find(world.doh1().endpointUrl() + ": NOT usable"), std::string::npos);
}

TEST_F(Doctor, AMissingSiteFailsTheTlsStep) {
  world.site().stop();
  // Name lookup still works here, so steps 1 to 3 pass and the connection is the first to fail.
  EXPECT_EQ(run(), 4);
  EXPECT_NE(text().find("FAILED at step 4: TLS to " + world.siteAddress()), std::string::npos);
}

TEST_F(Doctor, AMissingAddressRecordFailsTheRecordStep) {
  // Replaces the zone with one holding just the domain record, so the endpoints answer but the
  // address lookup finds nothing.
  world.setZone({{testworld::kDomainRecord, {{5, "www.kivsite.test.", 60}}}});
  EXPECT_EQ(run(), 2);
  EXPECT_NE(text().find("FAILED at step 2: bootstrap records: DoH A 解析失败"), std::string::npos);
}

}  // namespace
}  // namespace kiv
