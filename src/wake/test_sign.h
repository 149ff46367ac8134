#pragma once
// The platform's side of a wake call, for tests: the signature header of timestamp "." body.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace brannox::wake::testsign {

inline std::string Signature(std::string_view secret, std::string_view timestamp, std::string_view body) {
  std::string msg = std::string(timestamp) + "." + std::string(body);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const unsigned char none = 0;
  HMAC(EVP_sha256(), secret.empty() ? &none : static_cast<const void*>(secret.data()),
       static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac,
       &len);
  std::string out = "sha256=";
  for (unsigned int i = 0; i < len; i++) out += fmt::format("{:02x}", mac[i]);
  return out;
}

}  // namespace brannox::wake::testsign
