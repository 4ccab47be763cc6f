// A throw-away certificate authority for tests and the demo: ECDSA P-256 keys,
// a self-signed root, server certificates for loopback names and addresses,
// client (node) certificates, and CSR signing.
#pragma once

#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"

namespace nv::fakecp {

struct IssuedPair {
  std::string cert_pem;  // the leaf only
  std::string key_pem;   // PKCS#8
};

class TestCA {
 public:
  // A new root named common_name, valid from an hour ago for ten years.
  static Result<TestCA> Create(const std::string& common_name);

  // A CA kept from an earlier run; the key must belong to the certificate.
  static Result<TestCA> FromPEM(const std::string& cert_pem, const std::string& key_pem);

  const std::string& cert_pem() const { return cert_pem_; }
  const std::string& key_pem() const { return key_pem_; }

  // A server certificate with these DNS names and IP addresses as SANs.
  Result<IssuedPair> IssueServer(const std::vector<std::string>& dns_names,
                                 const std::vector<std::string>& ip_addresses) const;
  // A client certificate whose subject common name is common_name.
  Result<IssuedPair> IssueClient(const std::string& common_name, int valid_days = 365) const;
  // A client certificate for the public key of a PEM certificate request,
  // with the request's subject common name unless common_name is given.
  Result<std::string> SignCSR(const std::string& csr_pem, const std::string& common_name = "",
                              int valid_days = 365) const;

 private:
  std::string cert_pem_;
  std::string key_pem_;
};

}  // namespace nv::fakecp
