// Asio's coroutine frames trip a false g++ 12 warning at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "loader_generator/forge_catalog.hpp"

#include <fmt/format.h>

#include <charconv>
#include <pugixml.hpp>

namespace shared::loader_generator::forge {

namespace {

std::string trimmed_base(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

Result<std::shared_ptr<http::Client>> new_client(const http::ProxySettings& proxies) {
  http::ClientOptions options;
  options.proxies = proxies;
  return http::Client::create(std::move(options));
}

Error decoding_error(const Error& cause, const std::string& url) {
  return Error::http(HttpFailure{}, 0, "error decoding response body: " + cause.to_string(), url);
}

// GET `url` as text, a small request; a non-success status is the client's status error.
asio::awaitable<Result<std::string>> get_text(std::string url, http::ProxySettings proxies, http::RequestLimits limits) {
  auto client = new_client(proxies);
  if (!client) co_return fail(std::move(client.error()));
  auto body = co_await (*client)->get_text(std::move(url), limits.small());
  co_return body;
}

// The one child element `name` of `parent`: none or a second one is an error.
Result<pugi::xml_node> single_child(pugi::xml_node parent, const char* name, bool unique) {
  pugi::xml_node found = parent.child(name);
  if (!found) return fail(Error::text(fmt::format("missing field `{}` in NeoForge maven metadata", name)));
  if (unique && found.next_sibling(name)) {
    return fail(Error::text(fmt::format("duplicate field `{}` in NeoForge maven metadata", name)));
  }
  return found;
}

// The runs of ASCII digits as numbers; runs above u32 are left out.
std::vector<std::uint32_t> numeric_key(std::string_view text) {
  std::vector<std::uint32_t> key;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data() + i, text.data() + j, value);
    if (ec == std::errc{} && end == text.data() + j) key.push_back(value);
    i = j;
  }
  return key;
}

// The numbers a game version's release is named by: 1.7.10 for "1.7.10"
// and its pre-release "1.7.10_pre4", 26.1 for "26.1"; none when the name
// does not start with one.
std::vector<std::uint32_t> release_numbers(std::string_view game_version) {
  std::size_t end = 0;
  while (end < game_version.size() && ((game_version[end] >= '0' && game_version[end] <= '9') || game_version[end] == '.')) {
    ++end;
  }
  return numeric_key(game_version.substr(0, end));
}

// Whether a build ("<game version>-<Forge version>[-<suffix>]") can never be
// played here, so that the catalog leaves it out. What the builds'
// installers write decides it:
// - before 1.6 no build publishes an installer that works (1.1 to 1.5.1
//   publish none at all, 1.5.2's are from years before the first document
//   that inherits);
// - every build of 1.6.x and 1.7.2 (the "-mc172" rebuilds too), of 1.7.10's
//   pre-release and of 1.7.10 below 10.13.3.1388 writes a document of its
//   own, with no parent, asset index or client download;
// - from 1.7.10's 10.13.3.1388 on, every installer's document inherits from
//   its game version.
// Releases and builds compare as numbers (10.13.3.1389 is above
// 10.13.3.1388, whatever follows it).
bool never_playable(std::string_view game_version, std::string_view full) {
  if (!full.starts_with(game_version) || full.size() <= game_version.size() || full[game_version.size()] != '-') {
    return false;
  }
  static const std::vector<std::uint32_t> first_release_that_inherits{1, 7, 10};
  static const std::vector<std::uint32_t> first_build_that_inherits{10, 13, 3, 1388};
  const std::vector<std::uint32_t> release = release_numbers(game_version);
  if (release.empty() || release > first_release_that_inherits) return false;
  if (release < first_release_that_inherits) return true;
  return numeric_key(full.substr(game_version.size() + 1)) < first_build_that_inherits;
}

}  // namespace

std::string promotions_url(std::string_view files_base) {
  return trimmed_base(files_base) + "/net/minecraftforge/forge/promotions_slim.json";
}
std::string forge_maven_metadata_url(std::string_view files_base) {
  return trimmed_base(files_base) + "/net/minecraftforge/forge/maven-metadata.json";
}
std::string neoforge_maven_metadata_url(std::string_view neoforge_base) {
  return trimmed_base(neoforge_base) + "/releases/net/neoforged/neoforge/maven-metadata.xml";
}

Result<ForgePromotions> ForgePromotions::parse(std::string_view text) { return json::read<ForgePromotions>(text); }

asio::awaitable<Result<ForgePromotions>> ForgePromotions::fetch(std::string files_base, http::ProxySettings proxies,
                                                                 http::RequestLimits limits) {
  const std::string url = promotions_url(files_base);
  auto body = co_await get_text(url, std::move(proxies), limits);
  if (!body) co_return fail(std::move(body.error()));
  auto parsed = parse(*body);
  if (!parsed) co_return fail(decoding_error(parsed.error(), url));
  co_return std::move(*parsed);
}

std::optional<std::string> ForgePromotions::get_latest_version(std::string_view game_version,
                                                              std::string_view label) const {
  const std::string key = fmt::format("{}-{}", game_version, label);
  auto it = promos.find(key);
  if (it == promos.end()) return std::nullopt;
  return it->second;
}

Result<ForgeMavenMetadata> ForgeMavenMetadata::parse(std::string_view text) {
  auto map = json::read<std::map<std::string, std::vector<std::string>>>(text);
  if (!map) return fail(std::move(map.error()));
  ForgeMavenMetadata metadata;
  metadata.versions = std::move(*map);
  for (auto& [game_version, list] : metadata.versions) {
    std::erase_if(list, [&](const std::string& full) { return never_playable(game_version, full); });
  }
  return metadata;
}

asio::awaitable<Result<ForgeMavenMetadata>> ForgeMavenMetadata::fetch(std::string files_base,
                                                                      http::ProxySettings proxies,
                                                                      http::RequestLimits limits) {
  const std::string url = forge_maven_metadata_url(files_base);
  auto body = co_await get_text(url, std::move(proxies), limits);
  if (!body) co_return fail(std::move(body.error()));
  auto parsed = parse(*body);
  if (!parsed) co_return fail(decoding_error(parsed.error(), url));
  co_return std::move(*parsed);
}

bool ForgeMavenMetadata::has_version(std::string_view game_version, std::string_view version) const {
  auto it = versions.find(std::string(game_version));
  if (it == versions.end()) return false;
  const std::string full = fmt::format("{}-{}", game_version, version);
  for (const auto& v : it->second) {
    if (v == full) return true;
  }
  return false;
}

std::optional<std::string> ForgeMavenMetadata::listed_version(std::string_view game_version,
                                                              std::string_view version) const {
  if (has_version(game_version, version)) return std::string(version);
  std::string suffixed = fmt::format("{}-{}", version, game_version);
  if (has_version(game_version, suffixed)) return suffixed;
  auto it = versions.find(std::string(game_version));
  if (it == versions.end()) return std::nullopt;
  const std::string prefix = fmt::format("{}-{}-", game_version, version);
  std::optional<std::string> found;
  for (const auto& v : it->second) {
    if (!v.starts_with(prefix) || v.size() == prefix.size()) continue;
    std::string listed = v.substr(game_version.size() + 1);
    if (found && *found != listed) return std::nullopt;  // two builds continue it: neither is meant
    found = std::move(listed);
  }
  return found;
}

Result<NeoforgeMavenMetadata> NeoforgeMavenMetadata::parse(std::string_view xml) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size());
  if (!parsed) {
    return fail(Error::text(fmt::format("invalid NeoForge maven metadata: {} at offset {}", parsed.description(),
                                        parsed.offset)));
  }
  pugi::xml_node root = doc.document_element();
  if (!root) return fail(Error::text("invalid NeoForge maven metadata: no root element"));
  auto versioning = single_child(root, "versioning", true);
  if (!versioning) return fail(std::move(versioning.error()));
  auto versions = single_child(*versioning, "versions", false);
  if (!versions) return fail(std::move(versions.error()));
  auto first = single_child(*versions, "version", false);
  if (!first) return fail(std::move(first.error()));
  NeoforgeMavenMetadata metadata;
  for (pugi::xml_node v : versions->children("version")) metadata.versioning.versions.version.emplace_back(v.text().get());
  return metadata;
}

asio::awaitable<Result<NeoforgeMavenMetadata>> NeoforgeMavenMetadata::fetch(std::string neoforge_base,
                                                                            http::ProxySettings proxies,
                                                                            http::RequestLimits limits) {
  auto body = co_await get_text(neoforge_maven_metadata_url(neoforge_base), std::move(proxies), limits);
  if (!body) co_return fail(std::move(body.error()));
  co_return parse(*body);
}

std::vector<std::string> NeoforgeMavenMetadata::get_matching_versions(std::string_view game_version) const {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = game_version.find('.', start);
    parts.push_back(game_version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::vector<std::string> out;
  if (parts.size() < 2) return out;
  // 1.a.b names its builds a.b; a game version numbered by year (26.1.2)
  // names them by its own three parts.
  const std::string_view third = parts.size() == 2 ? std::string_view("0") : parts[2];
  const std::string prefix =
      parts[0] == "1" ? fmt::format("{}.{}", parts[1], third) : fmt::format("{}.{}.{}", parts[0], parts[1], third);
  const auto& list = versioning.versions.version;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    const std::string_view v = *it;
    if (!v.starts_with(prefix)) continue;
    if (v.size() == prefix.size() || v[prefix.size()] == '.' || v[prefix.size()] == '-') out.push_back(*it);
  }
  return out;
}

bool NeoforgeMavenMetadata::has_version(std::string_view version) const {
  for (const auto& v : versioning.versions.version) {
    if (v == version) return true;
  }
  return false;
}

std::string highest_numeric_version_fold(std::vector<std::string> versions) {
  if (versions.empty()) return {};
  std::size_t best = 0;
  std::vector<std::uint32_t> best_key = numeric_key(versions[0]);
  for (std::size_t i = 1; i < versions.size(); ++i) {
    auto key = numeric_key(versions[i]);
    // Lexicographic comparison of number lists: a proper prefix is the lower.
    if (!(key < best_key)) {
      best = i;
      best_key = std::move(key);
    }
  }
  return std::move(versions[best]);
}

std::vector<std::string> forge_versions_newest_first_step(const ForgeMavenMetadata& metadata,
                                                          std::string_view game_version) {
  std::vector<std::string> out;
  auto it = metadata.versions.find(std::string(game_version));
  if (it == metadata.versions.end()) return out;
  const std::string prefix = fmt::format("{}-", game_version);
  for (auto v = it->second.rbegin(); v != it->second.rend(); ++v) {
    if (v->starts_with(prefix)) out.push_back(v->substr(prefix.size()));
  }
  return out;
}

}  // namespace shared::loader_generator::forge
