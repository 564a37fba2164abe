// Asio's coroutine frames trip a false g++ 12 warning at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "loader_generator/forge_install.hpp"

#include <fmt/format.h>

#include <cctype>
#include <fstream>
#include <system_error>

#include "files.hpp"
#include "runtime/runtime.hpp"

namespace shared::loader_generator::forge {

namespace {

// Bytes that are not valid UTF-8 become U+FFFD.
std::string valid_utf8(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= bytes.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) >> 6) == 0x2;
    if (ok && len == 2) ok = c >= 0xC2;
    if (ok && len == 3) {
      const auto c1 = static_cast<unsigned char>(bytes[i + 1]);
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
    }
    if (ok && len == 4) {
      const auto c1 = static_cast<unsigned char>(bytes[i + 1]);
      ok = c <= 0xF4 && !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (ok) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string_view display_text(Loader loader) { return loader == Loader::Forge ? "Forge" : "Neoforge"; }
std::string_view debug_text(Loader loader) { return loader == Loader::Forge ? "forge" : "neoforge"; }

std::string_view error_text(ForgeError e) {
  switch (e) {
    case ForgeError::ForgeVersionNotFound:
      return "Forge version not found";
    case ForgeError::NoForgeProfiles:
      return "No forge profiles found";
  }
  return "Forge error";
}

Error forge_version_not_found(std::string_view version, std::string_view game_version) {
  return Error::module(ForgeError::ForgeVersionNotFound,
                       fmt::format("Forge version {} not found for minecraft {}", version, game_version));
}

std::string installer_version_text(Loader loader, std::string_view game_version, std::string_view loader_version) {
  if (loader == Loader::Forge) return fmt::format("{}-{}", game_version, loader_version);
  return std::string(loader_version);
}

std::string installer_file_name(Loader loader, std::string_view installer_version) {
  return fmt::format("{}-{}-installer.jar", debug_text(loader), installer_version);
}

std::string installer_url(Loader loader, std::string_view repository_base, std::string_view installer_version) {
  while (repository_base.ends_with('/')) repository_base.remove_suffix(1);
  const std::string_view path =
      loader == Loader::Forge ? "/net/minecraftforge/forge/" : "/releases/net/neoforged/neoforge/";
  return fmt::format("{}{}{}/{}", repository_base, path, installer_version,
                     installer_file_name(loader, installer_version));
}

namespace {

// The digest of a ".sha1" file: its first word, lower-cased; none when it is
// not 40 hexadecimal characters.
std::optional<std::string> published_digest(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  std::string word;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) break;
    word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (word.size() != 40) return std::nullopt;
  for (char c : word) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return word;
}

Result<std::filesystem::path> write_file(std::filesystem::path path, const http::Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail(Error::system(errno, path.string()));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return fail(Error::system(errno, path.string()));
  return path;
}

}  // namespace

asio::awaitable<Result<std::filesystem::path>> download_forge_installer(Loader loader, std::string installer_version,
                                                                        std::filesystem::path work_dir,
                                                                        std::string repository_base,
                                                                        asio::any_io_executor blocking,
                                                                        http::ProxySettings proxies) {
  const std::string url = installer_url(loader, repository_base, installer_version);
  http::ClientOptions options;
  options.proxies = std::move(proxies);
  auto client = http::Client::create(std::move(options));
  if (!client) co_return fail(std::move(client.error()));
  auto digest_text = co_await (*client)->get_text(url + ".sha1");
  if (!digest_text) co_return fail(std::move(digest_text.error()));
  const auto expected = published_digest(*digest_text);
  if (!expected) co_return fail_text(fmt::format("No valid SHA-1 published for {}", url));
  auto bytes = co_await (*client)->get_bytes(url);
  if (!bytes) co_return fail(std::move(bytes.error()));
  files::Sha1 sha;
  sha.update(*bytes);
  const std::string actual = sha.hex_digest();
  if (actual != *expected) {
    co_return fail_text(fmt::format("SHA-1 mismatch for {}: expected {}, got {}", url, *expected, actual));
  }
  auto target = work_dir / installer_file_name(loader, installer_version);
  auto content = std::make_shared<http::Bytes>(std::move(*bytes));
  auto write = [target, content] { return write_file(target, *content); };
  co_return co_await runtime::run_blocking(blocking, write);
}

Result<std::string> to_abs_path_str(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return fail(Error::system(ec, path.string()));
  return valid_utf8(canonical.native());
}

}  // namespace shared::loader_generator::forge
