#include "utils/network.hpp"

#include <array>
#include <cstdint>

namespace shared::utils {

namespace {

// Replaces each maximal invalid UTF-8 subsequence with U+FFFD.
std::string utf8_lossy(std::string_view in) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto b0 = static_cast<unsigned char>(in[i]);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      out.append(replacement);
      ++i;
      continue;
    }
    std::size_t j = 1;
    for (; j <= need && i + j < in.size(); ++j) {
      const auto b = static_cast<unsigned char>(in[i + j]);
      const unsigned char min = j == 1 ? lo : 0x80;
      const unsigned char max = j == 1 ? hi : 0xBF;
      if (b < min || b > max) break;
    }
    if (j == need + 1) {
      out.append(in.substr(i, j));
    } else {
      out.append(replacement);
    }
    i += j;
  }
  return out;
}

constexpr std::array<std::string_view, 10> CONNECT_PHRASES = {
    "peer closed connection without sending TLS close_notify",
    "connection closed",
    "connection reset",
    "connection aborted",
    "broken pipe",
    "SendRequest",
    "connection error",
    "Connection refused",
    "Network is unreachable",
    "Connection timed out",
};

}  // namespace

std::string url_from_rel_path(const std::filesystem::path& rel_path, std::string_view base_url) {
  std::string path = utf8_lossy(rel_path.native());
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string url(base_url);
  url.push_back('/');
  url.append(path);
  return url;
}

bool is_connect_error(const Error& error) {
  switch (error.kind()) {
    case ErrorKind::Http:
      return error.is_connect_failure();
    case ErrorKind::HttpStatus:
      return error.http_status() == 523;
    default:
      break;
  }
  const std::string text = error.detailed();
  for (std::string_view phrase : CONNECT_PHRASES) {
    if (text.find(phrase) != std::string::npos) return true;
  }
  return false;
}

}  // namespace shared::utils
