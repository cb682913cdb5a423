// Test certificates made at test time: a CA, a server certificate for 127.0.0.1 and localhost,
// and a client certificate, all signed by the CA, plus one private key that belongs to none.
#pragma once

#include <string>

namespace kyr::testing {

struct TestPki {
  // Files in the directory given to MakeTestPki.
  std::string ca_cert_file;
  std::string server_cert_file;
  std::string server_key_file;
  // PEM texts.
  std::string ca_cert_pem;
  std::string client_cert_pem;
  std::string client_key_pem;
  std::string other_key_pem;  // A valid key that matches no certificate here.
};

// Generates the set into dir (which must exist); throws std::runtime_error on failure.
TestPki MakeTestPki(const std::string& dir);

}  // namespace kyr::testing
