/*
 * Signs a player in without a server by letting the nickname serve as the access token:
 * `authenticate` hands it on as the token, and `get_user_info` turns that token into the username
 * and hashes it into the same UUID every time.
 */
#include "auth/offline.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>

#include "auth/auth_flow.hpp"

namespace launcher::auth {

namespace {

// Changing a byte here would give every nickname a different UUID.
constexpr std::array<std::uint8_t, 16> kDnsNamespace{0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                                     0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

}  // namespace

std::string offline_uuid(std::string_view name) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_md5(), nullptr);
  EVP_DigestUpdate(md, kDnsNamespace.data(), kDnsNamespace.size());
  EVP_DigestUpdate(md, name.data(), name.size());
  EVP_DigestFinal_ex(md, digest.data(), &length);
  EVP_MD_CTX_free(md);

  // Replaces the high four bits and keeps the low ones: 0xf1 becomes 0x31.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x30);  // version 3
  // Replaces the top two bits with binary 10: 0xff becomes 0xbf.
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);  // RFC 4122 variant

  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Groups of 8, 4, 4, 4 and 12 digits: 32 digits and 4 hyphens fill the 36 characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(hex[digest[i] >> 4]);
    text.push_back(hex[digest[i] & 0x0f]);
  }
  return text;
}

StepTask OfflineAuthProvider::authenticate(std::shared_ptr<AuthMessageProvider> messages) {
  std::string nickname = co_await messages->request_offline_nickname();
  co_return AuthStep::have_tokens(AuthResultData(std::move(nickname), std::nullopt));
}

StepTask OfflineAuthProvider::refresh(std::string) { co_return AuthStep::need_authenticate(); }

StepTask OfflineAuthProvider::get_user_info(std::string access_token) {
  UserInfo user(offline_uuid(access_token), access_token);
  co_return AuthStep::done(std::move(user));
}

}  // namespace launcher::auth
