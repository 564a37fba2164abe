// The instance list of the instance server and the game's official version
// manifest: entries that each locate one version metadata document and the
// chain of documents it builds on.
//
// The manifest is only read; an entry (`VersionInfo`) is also written, as part
// of the local instance list, with all seven keys in declaration order (an
// absent name or extra key as null, inherits_from always as an array).
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json/json.hpp"

namespace shared::http {
class Client;
}

namespace shared::version::version_manifest {

// The locator of one version metadata document.
struct MetadataInfo {
  std::string id;
  std::string url;
  std::string sha1;  // 40 lower-case hexadecimal digits, compared as text
  friend bool operator==(const MetadataInfo&, const MetadataInfo&) = default;
};

struct VersionInfo {
  std::string id;  // the entry's own (most derived) document
  std::string url;
  std::string sha1;
  std::optional<std::string> name;          // display name; the id stands for it when absent
  std::vector<MetadataInfo> inherits_from;  // base game version first, the parent of the own document last
  std::optional<std::string> extra_metadata_url;
  std::optional<std::string> extra_metadata_sha1;
  // Equal in all seven members, inherits_from element by element.
  friend bool operator==(const VersionInfo&, const VersionInfo&) = default;

  // The name the launcher keeps the instance under: name, else id.
  std::string get_name() const;
  // The base game version of the chain: the first of inherits_from, else the entry itself.
  MetadataInfo get_parent_metadata_info() const;
  VersionInfo clone() const { return *this; }
};

// The most bytes of the body of an instance list or a metadata document
// (real ones hold a few KiB per instance): a longer one fails its request,
// read no further.
inline constexpr std::size_t MAX_DOCUMENT_BYTES = std::size_t{8} << 20;

struct VersionManifest {
  std::vector<VersionInfo> versions;

  static Result<VersionManifest> parse(std::string_view text);
  // One GET of `url`: the client's failure, the status error of a reply of
  // 400 to 599, a body larger than 8 MiB (read no further), or a body that
  // does not read (reported as the client's "error decoding response
  // body"). Nothing is retried or stored.
  // `head_timeout`, when given, limits the wait for the response head, and
  // `timeout` the whole request (the client then fails as a connect failure).
  static asio::awaitable<Result<VersionManifest>> fetch(http::Client& client, std::string url,
                                                        std::optional<std::chrono::milliseconds> head_timeout = {},
                                                        std::optional<std::chrono::milliseconds> timeout = {});
};

}  // namespace shared::version::version_manifest

namespace shared {

template <>
struct json::Record<version::version_manifest::MetadataInfo> {
  using T = version::version_manifest::MetadataInfo;
  static constexpr std::string_view name = "MetadataInfo";
  static constexpr auto fields = std::tuple{required("id", &T::id), required("url", &T::url), required("sha1", &T::sha1)};
};

template <>
struct json::Record<version::version_manifest::VersionInfo> {
  using T = version::version_manifest::VersionInfo;
  static constexpr std::string_view name = "VersionInfo";
  static constexpr auto fields = std::tuple{
      required("id", &T::id),
      required("url", &T::url),
      required("sha1", &T::sha1),
      optional("name", &T::name),
      defaulted("inherits_from", &T::inherits_from),
      optional("extra_metadata_url", &T::extra_metadata_url),
      optional("extra_metadata_sha1", &T::extra_metadata_sha1),
  };
};

template <>
struct json::Record<version::version_manifest::VersionManifest> {
  using T = version::version_manifest::VersionManifest;
  static constexpr std::string_view name = "VersionManifest";
  static constexpr auto fields = std::tuple{required("versions", &T::versions)};
};

}  // namespace shared
