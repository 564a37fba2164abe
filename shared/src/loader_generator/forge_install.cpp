#include "loader_generator/forge_install.hpp"

#include <fmt/format.h>

#include <system_error>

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

Result<std::string> to_abs_path_str(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return fail(Error::system(ec, path.string()));
  return valid_utf8(canonical.native());
}

}  // namespace shared::loader_generator::forge
