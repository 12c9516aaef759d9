#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kiv::testworld {

struct IssuedCertificate {
  std::string certificatePem;
  std::string privateKeyPem;
};

// A certificate authority made afresh at start, trusted only by what is told to.
class TestCa {
 public:
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& certificatePem() const { return caPem_; }
  void writeCertificate(const std::filesystem::path& file) const;

  // A server certificate for the given DNS names (wildcards allowed) and IP addresses.
  IssuedCertificate issue(const std::vector<std::string>& dnsNames,
                          const std::vector<std::string>& ipAddresses) const;

 private:
  struct Impl;
  Impl* impl_;
  std::string caPem_;
};

}  // namespace kiv::testworld
