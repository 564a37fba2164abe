/*
 * Hashes the whole archive in one call and appends the digest in lowercase hex; signer and checker
 * must produce identical bytes, including both newlines.
 */
#include "utils/release_signature.hpp"

#include <openssl/evp.h>

namespace shared::utils {

std::string release_signed_text(std::string_view identifier, std::span<const unsigned char> archive) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(archive.data(), archive.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char digits[] = "0123456789abcdef";
  std::string text(identifier);
  text += '\n';
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: 0xA7 gives "a7".
    text += digits[digest[i] >> 4];
    text += digits[digest[i] & 15];
  }
  text += '\n';
  return text;
}

}  // namespace shared::utils
