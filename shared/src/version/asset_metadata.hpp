// An asset index: the game's asset objects of one game version by name, each
// identified by the SHA-1 of its content. Only read, never written.
//
// The index with id <id> is stored as indexes/<id>.json below the assets
// directory; the id is one path component. An object's hash names its file
// and its address, so reading fails for a hash that is not exactly 40
// hexadecimal digits.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "error.hpp"
#include "json/json.hpp"
#include "version/version_metadata.hpp"

namespace shared::version::asset_metadata {

struct ObjectData {
  std::string hash;
  friend bool operator==(const ObjectData&, const ObjectData&) = default;
};

struct AssetsMetadata {
  std::unordered_map<std::string, ObjectData> objects;  // a name given twice keeps the later entry
  // The index of the 1.6 games ("legacy"): the game reads each object under
  // its own name from virtual/<index id> below the assets directory.
  bool is_virtual = false;
  // The index of the games before 1.6 ("pre-1.6"): the same, from the
  // instance's resources folder.
  bool map_to_resources = false;
  friend bool operator==(const AssetsMetadata&, const AssetsMetadata&) = default;

  static Result<AssetsMetadata> parse(std::string_view text);

  // The folder the game of this index reads its objects from under their
  // own names: <instance_dir>/resources for a map-to-resources index,
  // <assets_dir>/virtual/<index_id> for a virtual one (the id must be one
  // path component), none for every other index. Creates nothing.
  Result<std::optional<std::filesystem::path>> named_objects_dir(const std::filesystem::path& assets_dir,
                                                                 std::string_view index_id,
                                                                 const std::filesystem::path& instance_dir) const;
  // Reads indexes/<id>.json below `assets_dir` on the blocking pool; no
  // download, no SHA-1 check.
  static asio::awaitable<Result<AssetsMetadata>> read_local(std::filesystem::path assets_dir, std::string id,
                                                            asio::any_io_executor blocking);
  // Brings indexes/<id>.json in line with the record's SHA-1 (no request when
  // equal; otherwise one verified download: a body whose SHA-1 differs, or
  // one past the documents' cap, version_manifest::MAX_DOCUMENT_BYTES, is an
  // error and the stored file stays), then reads it. Errors are returned
  // unchanged. Hashing, the download and the read use `download.blocking`.
  static asio::awaitable<Result<AssetsMetadata>> read_or_download(version_metadata::AssetIndex index,
                                                                  std::filesystem::path assets_dir,
                                                                  adaptive_download::Options download);
};

// indexes/<id>.json below `assets_dir`, its directory created; a refused id
// fails before anything is touched.
Result<std::filesystem::path> index_path(const std::filesystem::path& assets_dir, std::string_view id);

bool is_sha1_hex(const std::string& hash);  // exactly 40 hexadecimal digits, either case

}  // namespace shared::version::asset_metadata

namespace shared {

template <>
struct json::Record<version::asset_metadata::ObjectData> {
  using T = version::asset_metadata::ObjectData;
  static constexpr std::string_view name = "ObjectData";
  static constexpr auto fields =
      std::tuple{required("hash", &T::hash).check(version::asset_metadata::is_sha1_hex, "40 hexadecimal digits")};
};

template <>
struct json::Record<version::asset_metadata::AssetsMetadata> {
  using T = version::asset_metadata::AssetsMetadata;
  static constexpr std::string_view name = "AssetsMetadata";
  static constexpr auto fields = std::tuple{required("objects", &T::objects), defaulted("virtual", &T::is_virtual),
                                            defaulted("map_to_resources", &T::map_to_resources)};
};

}  // namespace shared
