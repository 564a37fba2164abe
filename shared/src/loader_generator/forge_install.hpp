// The Forge and NeoForge installer: the loader, the module's errors, and
// where a build's installer jar lies on its maven repository.
//
// Installer address: <base>/net/minecraftforge/forge/<mc>-<v>/forge-<mc>-<v>-installer.jar
// on the Forge maven repository, <base>/releases/net/neoforged/neoforge/<v>/neoforge-<v>-installer.jar
// on the NeoForge one; the repository publishes the jar's SHA-1 beside it
// (the same address with ".sha1").
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <string_view>

#include "error.hpp"
#include "http/client.hpp"

namespace shared::loader_generator::forge {

enum class Loader { Forge, NeoForge };
// "Forge" / "Neoforge" (log lines).
std::string_view display_text(Loader loader);
// "forge" / "neoforge" (file and directory names).
std::string_view debug_text(Loader loader);

enum class ForgeError {
  ForgeVersionNotFound,  // carries the version and the game version in its text
  NoForgeProfiles,
};
std::string_view error_text(ForgeError e);
// "Forge version <version> not found for minecraft <game version>" (for NeoForge too).
Error forge_version_not_found(std::string_view version, std::string_view game_version);

// Forge: "<game version>-<loader version>"; NeoForge: the loader version.
std::string installer_version_text(Loader loader, std::string_view game_version, std::string_view loader_version);
// "<debug text>-<installer version text>-installer.jar".
std::string installer_file_name(Loader loader, std::string_view installer_version);
// The jar's address below the repository's base address (trailing "/" ignored).
std::string installer_url(Loader loader, std::string_view repository_base, std::string_view installer_version);

// Downloads the installer jar into `work_dir` under its file name and
// returns that path. The jar is code that will run: it is checked against the
// ".sha1" file the repository publishes beside it, and a missing or different
// digest fails before anything is written. Failures are the HTTP client's
// (status 400 to 599 included) or the operating system's errors; a digest
// mismatch is a text error naming both digests.
asio::awaitable<Result<std::filesystem::path>> download_forge_installer(Loader loader, std::string installer_version,
                                                                        std::filesystem::path work_dir,
                                                                        std::string repository_base,
                                                                        asio::any_io_executor blocking,
                                                                        http::ProxySettings proxies = {});

// The path made absolute and canonical (it must exist), as UTF-8 text with
// invalid bytes replaced; the operating system's error otherwise.
Result<std::string> to_abs_path_str(const std::filesystem::path& path);

}  // namespace shared::loader_generator::forge
