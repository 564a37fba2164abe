// The platform's credential store: small secrets (an OAuth client secret)
// kept under a key, outside the program's ordinary files.
//
//   auto store = shared::platform::open_credential_store("brelvix_launcher", data_dir);
//   store->set("elyby_client", secret);
//   auto secret = store->get("elyby_client");   // Result<std::optional<std::string>>
//
// On a desktop session that offers the Secret Service (GNOME Keyring, KWallet
// and the like, through libsecret) the secrets go there. Where none runs,
// they go to a file readable by its owner only in the data directory, and a
// warning says so once when the store is opened. Tests use the in-memory one.
//
// Secrets never appear in errors or in the log; keys do, so a key must not
// be secret itself.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace shared::platform {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret stored under `key`, or none.
  virtual Result<std::optional<std::string>> get(const std::string& key) = 0;
  // Stores `secret` under `key`, replacing an earlier one.
  virtual Result<void> set(const std::string& key, const std::string& secret) = 0;
  // Removes the secret under `key`; a missing one is no error.
  virtual Result<void> remove(const std::string& key) = 0;
};

// Secrets held in memory for the life of the object.
class MemoryCredentialStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> get(const std::string& key) override;
  Result<void> set(const std::string& key, const std::string& secret) override;
  Result<void> remove(const std::string& key) override;

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> secrets_;
};

// Secrets in one JSON file (an object of key → secret), written whole through
// a temporary file and a rename with mode 0600 on every change. A file that
// cannot be parsed reads as empty and is kept once as "<file>.bak" before the
// next change replaces it; one that cannot be read at all (no permission, an
// I/O error, a link that loops, a directory) fails every get and set and is
// never replaced.
class FileCredentialStore final : public CredentialStore {
 public:
  explicit FileCredentialStore(std::filesystem::path file);

  Result<std::optional<std::string>> get(const std::string& key) override;
  Result<void> set(const std::string& key, const std::string& secret) override;
  Result<void> remove(const std::string& key) override;

  const std::filesystem::path& file() const { return file_; }

 private:
  Result<std::map<std::string, std::string>> read();
  Result<void> write(const std::map<std::string, std::string>& secrets);

  std::mutex mutex_;
  std::filesystem::path file_;
  bool backup_kept_ = false;
};

// The file the fallback store keeps its secrets in.
inline constexpr std::string_view kCredentialFileName = "credentials.json";

// Whether this build can use the Secret Service at all.
bool secret_service_supported();

// The Secret Service of the session when it answers, with the secrets marked
// as `application`'s; otherwise a `FileCredentialStore` on
// `data_dir`/credentials.json, after a warning.
std::unique_ptr<CredentialStore> open_credential_store(std::string_view application,
                                                       const std::filesystem::path& data_dir);

}  // namespace shared::platform
