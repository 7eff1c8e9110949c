#pragma once
// The emulator's own certificate authority and the server certificate it signs
// for 127.0.0.1 and localhost, made at first start and kept in the data directory.
#include <string>

namespace emulator {

struct CertPaths {
  std::string ca_cert;      // DIR/ca.pem, what clients trust
  std::string server_cert;  // DIR/server.pem
  std::string server_key;   // DIR/server-key.pem (0600)
};

// Creates the files that are missing; returns an error text, empty on success.
std::string EnsureCertificates(const std::string& data_dir, CertPaths* paths);

}  // namespace emulator
