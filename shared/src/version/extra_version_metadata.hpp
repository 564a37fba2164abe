// An instance's extra metadata: the account back-end its players sign in
// with, the instance files kept in line with the server (include rules), the
// base address of asset objects, libraries a loader installer produced, and a
// recommended heap size. Also the account back-end record and its string ids.
//
// Every key of ExtraVersionMetadata is optional ({} is a valid document) and
// all five are always written, in declaration order. Paths of include rules
// and their objects are relative and stay inside the instance directory:
// reading fails for an absolute path, a ".." component or a NUL byte.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"
#include "json/json.hpp"
#include "version/version_metadata.hpp"

namespace shared::version::extra_version_metadata {

// ---- account back-ends ----

struct TelegramAuthBackend {
  std::string auth_base_url;  // base address of the Telegram-bot login service
  friend bool operator==(const TelegramAuthBackend&, const TelegramAuthBackend&) = default;
};

struct ElyByAuthBackend {
  std::string client_id;
  std::string client_secret;  // a setting of the instance; never part of an id
  friend bool operator==(const ElyByAuthBackend&, const ElyByAuthBackend&) = default;
};

struct MicrosoftAuthBackend {
  friend bool operator==(const MicrosoftAuthBackend&, const MicrosoftAuthBackend&) = default;
};

struct OfflineAuthBackend {
  friend bool operator==(const OfflineAuthBackend&, const OfflineAuthBackend&) = default;
};

// Tagged by its key "type": "telegram", "ely.by", "microsoft", "offline".
struct AuthBackend : std::variant<TelegramAuthBackend, ElyByAuthBackend, MicrosoftAuthBackend, OfflineAuthBackend> {
  using variant::variant;
  friend bool operator==(const AuthBackend&, const AuthBackend&) = default;

  // "telegram_" + auth_base_url, "elyby_" + client_id, "microsoft", "offline".
  std::string get_id() const;
  // The back-end of an id: the head before the first "_" chooses the kind;
  // an Ely.by back-end comes back without its secret (and with its client id
  // cut at a further "_", so that ids of the older form "elyby_<id>_<secret>"
  // read too). Anything else logs "Unknown auth backend id: <id>" and gives
  // the Microsoft back-end.
  static AuthBackend from_id(std::string_view id);
};

// ---- include rules ----

// One file of an include rule.
struct Object {
  std::string path;  // relative to the instance directory, "/"-separated; names a file
  std::string sha1;
  std::string url;
  friend bool operator==(const Object&, const Object&) = default;
};

// One rule of the instance sync.
struct Include {
  std::string path;           // a file or directory relative to the instance directory
  bool overwrite = true;      // true: objects are checked by SHA-1 and fetched again when they differ
  bool delete_extra = true;   // with overwrite: files below path that are not objects are deleted
  bool recursive = false;     // without overwrite: fetch missing files on every sync instead of once
  std::vector<Object> objects;
  friend bool operator==(const Include&, const Include&) = default;

  // True when `path` names the instance directory itself ("", ".", "./" and
  // the like): deleting the extra files of such a rule would empty the whole
  // instance, so the sync skips that deletion (its objects are still fetched).
  bool is_instance_root() const;
};

struct ExtraVersionMetadata {
  std::optional<AuthBackend> auth_backend;
  std::vector<Include> include;
  std::optional<std::string> resources_url_base;
  std::vector<version_metadata::Library> extra_forge_libs;
  std::optional<std::string> recommended_xmx;
  friend bool operator==(const ExtraVersionMetadata&, const ExtraVersionMetadata&) = default;

  static Result<ExtraVersionMetadata> parse(std::string_view text);
  std::string serialize() const;
  // Writes the compact text to `file` (temporary file and rename).
  Result<void> save(const std::filesystem::path& file) const;
};

// The checks of include and object paths.
bool is_contained_path(const std::string& path);         // relative, no "..", no NUL
bool is_contained_file_path(const std::string& path);    // the same, and not the instance directory itself

}  // namespace shared::version::extra_version_metadata

namespace shared {

template <>
struct json::Record<version::extra_version_metadata::TelegramAuthBackend> {
  using T = version::extra_version_metadata::TelegramAuthBackend;
  static constexpr std::string_view name = "TelegramAuthBackend";
  static constexpr auto fields = std::tuple{required("auth_base_url", &T::auth_base_url)};
};

template <>
struct json::Record<version::extra_version_metadata::ElyByAuthBackend> {
  using T = version::extra_version_metadata::ElyByAuthBackend;
  static constexpr std::string_view name = "ElyByAuthBackend";
  static constexpr auto fields =
      std::tuple{required("client_id", &T::client_id), required("client_secret", &T::client_secret)};
};

template <>
struct json::Record<version::extra_version_metadata::MicrosoftAuthBackend> {
  static constexpr std::string_view name = "MicrosoftAuthBackend";
  static constexpr auto fields = std::tuple{};
};

template <>
struct json::Record<version::extra_version_metadata::OfflineAuthBackend> {
  static constexpr std::string_view name = "OfflineAuthBackend";
  static constexpr auto fields = std::tuple{};
};

template <>
struct json::Tagged<version::extra_version_metadata::AuthBackend> {
  static constexpr std::string_view name = "AuthBackend";
  static constexpr std::string_view tag = "type";
  static constexpr std::array tags{"telegram", "ely.by", "microsoft", "offline"};
};

template <>
struct json::Record<version::extra_version_metadata::Object> {
  using T = version::extra_version_metadata::Object;
  static constexpr std::string_view name = "Object";
  static constexpr auto fields = std::tuple{
      required("path", &T::path)
          .check(version::extra_version_metadata::is_contained_file_path, "a file path inside the instance directory"),
      required("sha1", &T::sha1), required("url", &T::url)};
};

template <>
struct json::Record<version::extra_version_metadata::Include> {
  using T = version::extra_version_metadata::Include;
  static constexpr std::string_view name = "Include";
  static constexpr auto fields = std::tuple{
      required("path", &T::path).check(version::extra_version_metadata::is_contained_path, "a path inside the instance directory"),
      defaulted("overwrite", &T::overwrite),
      defaulted("delete_extra", &T::delete_extra),
      defaulted("recursive", &T::recursive),
      defaulted("objects", &T::objects)};
};

template <>
struct json::Record<version::extra_version_metadata::ExtraVersionMetadata> {
  using T = version::extra_version_metadata::ExtraVersionMetadata;
  static constexpr std::string_view name = "ExtraVersionMetadata";
  static constexpr auto fields = std::tuple{optional("auth_backend", &T::auth_backend),
                                            defaulted("include", &T::include),
                                            optional("resources_url_base", &T::resources_url_base),
                                            defaulted("extra_forge_libs", &T::extra_forge_libs),
                                            optional("recommended_xmx", &T::recommended_xmx)};
};

}  // namespace shared
