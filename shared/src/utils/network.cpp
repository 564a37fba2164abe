/*
 * Joins a relative path to a base address, and sorts errors into unreachable server or not, by
 * kind first and by text only for kinds other than the two HTTP ones.
 */
#include "utils/network.hpp"

#include "http/client.hpp"
#include "utils/utf8.hpp"

#include <array>
#include <cstdint>

namespace shared::utils {

namespace {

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
    // Done before encoding, while the separators can still be told from escaped characters: base
    // "x//" and path "a\b" give "x/a/b".
    if (c == '\\') c = '/';
  }
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string url(base_url);
  url.push_back('/');
  url.append(http::percent_encode_path(path));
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
    // The search is case-sensitive and matches anywhere in the text, so a phrase wrapped in a
    // longer message still counts.
    if (text.find(phrase) != std::string::npos) return true;
  }
  return false;
}

}  // namespace shared::utils
