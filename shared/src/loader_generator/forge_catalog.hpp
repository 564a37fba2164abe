// The Forge and NeoForge catalogs: which builds exist per game version and
// which Forge build is promoted.
//
// Documents, below build-time base addresses passed in by the caller:
//   Forge files service:  GET /net/minecraftforge/forge/promotions_slim.json   JSON {"promos":{"<mc>-<label>":"<v>"}}
//                         GET /net/minecraftforge/forge/maven-metadata.json    JSON {"<mc>":["<mc>-<v>", ...]}
//   NeoForge maven:       GET /releases/net/neoforged/neoforge/maven-metadata.xml
//                         XML <any><versioning><versions><version>21.1.5</version>...
// Fetch failures are the HTTP client's errors unchanged (a connect failure
// stays one); a Forge document that does not read is the client's
// "error decoding response body", a NeoForge one that does not read is a
// text error naming the problem.
#pragma once

#include <asio/awaitable.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "http/client.hpp"
#include "json/json.hpp"

namespace shared::loader_generator::forge {

std::string promotions_url(std::string_view files_base);
std::string forge_maven_metadata_url(std::string_view files_base);
std::string neoforge_maven_metadata_url(std::string_view neoforge_base);

struct ForgePromotions {
  std::map<std::string, std::string> promos;  // "<game version>-<label>" -> Forge version

  static Result<ForgePromotions> parse(std::string_view text);
  static asio::awaitable<Result<ForgePromotions>> fetch(std::string files_base, http::ProxySettings proxies = {},
                                                        http::RequestLimits limits = {});
  // promos["<game version>-<label>"], if any.
  std::optional<std::string> get_latest_version(std::string_view game_version, std::string_view label) const;
};

struct ForgeMavenMetadata {
  // game version -> its full version texts "<game version>-<Forge version>", in document order.
  // `parse` leaves out the builds that can never be played: those of game
  // versions before 1.6, which publish no installer that works, and those
  // whose installers write a version document of their own without an
  // asset index or a client download: every build of 1.6.x, of 1.7.2 and of
  // 1.7.10's pre-release, and 1.7.10's below 10.13.3.1388 (as numbers).
  std::map<std::string, std::vector<std::string>> versions;

  static Result<ForgeMavenMetadata> parse(std::string_view text);
  static asio::awaitable<Result<ForgeMavenMetadata>> fetch(std::string files_base, http::ProxySettings proxies = {},
                                                           http::RequestLimits limits = {});
  // Whether "<game version>-<version>" is listed under the game version.
  bool has_version(std::string_view game_version, std::string_view version) const;
  // A version as the game version's list has it: itself; else with
  // "-<game version>" after it (the builds of 1.7.10 and some of 1.8.9 are
  // listed so, while the promotions name them without); else the one entry
  // that continues it with "-" and any suffix (1.7.2's "-mc172", 1.9's and
  // 1.10's "-1.9.0", "-1.10.0"). None when nothing is listed so, or when two
  // entries continue it.
  std::optional<std::string> listed_version(std::string_view game_version, std::string_view version) const;
};

struct NeoforgeVersions {
  std::vector<std::string> version;
};
struct NeoforgeVersioning {
  NeoforgeVersions versions;
};
struct NeoforgeMavenMetadata {
  NeoforgeVersioning versioning;

  static Result<NeoforgeMavenMetadata> parse(std::string_view xml);
  static asio::awaitable<Result<NeoforgeMavenMetadata>> fetch(std::string neoforge_base,
                                                              http::ProxySettings proxies = {},
                                                              http::RequestLimits limits = {});
  // The builds of a game version, newest (last listed) first: game version
  // 1.a.b gives the prefix "a.b" (1.a: "a.0"), a game version numbered by
  // year its own parts padded to three (26.1: "26.1.0", 26.1.2: "26.1.2");
  // a build matches when it equals the prefix or continues after it with
  // "." or "-" (21.1 takes 21.1.77, not 21.10.3). A game version without a
  // "." has none.
  std::vector<std::string> get_matching_versions(std::string_view game_version) const;
  bool has_version(std::string_view version) const;
};

// The highest of a non-empty list by its runs of decimal digits (each a u32;
// runs that overflow are left out), compared as number lists; of equal keys
// the last one wins.
std::string highest_numeric_version_fold(std::vector<std::string> versions);

// The Forge versions of a game version without their "<game version>-"
// prefix, newest (last listed) first; entries without the prefix are left out.
std::vector<std::string> forge_versions_newest_first_step(const ForgeMavenMetadata& metadata,
                                                          std::string_view game_version);

}  // namespace shared::loader_generator::forge

namespace shared {

template <>
struct json::Record<loader_generator::forge::ForgePromotions> {
  using T = loader_generator::forge::ForgePromotions;
  static constexpr std::string_view name = "ForgePromotions";
  static constexpr auto fields = std::tuple{required("promos", &T::promos)};
};

}  // namespace shared
