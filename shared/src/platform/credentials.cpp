/*
 * Keeps secrets behind one interface with three stores: a map in memory, a JSON file and the
 * Secret Service. open_credential_store probes the service once and falls back to the file store.
 * A lookup tells "nothing stored" (an empty optional) from "could not look" (an error), and the
 * stores keep that difference throughout. The file store holds no copy of its secrets: each
 * operation takes the mutex and reads the whole file, and a change writes the whole map back.
 */
#include "platform/credentials.hpp"

#include <fmt/format.h>

#include <utility>

#include "json/json.hpp"
#include "logs.hpp"
#include "utils/atomic_write.hpp"
#include "utils/read_file.hpp"

#ifdef BRELVIX_HAVE_LIBSECRET
#include <libsecret/secret.h>
#endif

namespace shared::platform {

namespace {

constexpr logs::Target LOG{"shared::platform::credentials"};

}  // namespace

// ---- in memory ----

Result<std::optional<std::string>> MemoryCredentialStore::get(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = secrets_.find(key);
  if (it == secrets_.end()) return std::optional<std::string>{};
  // The secret is copied while the lock is held, so later changes to the map do not affect the
  // caller.
  return std::optional<std::string>{it->second};
}

Result<void> MemoryCredentialStore::set(const std::string& key, const std::string& secret) {
  std::lock_guard lock(mutex_);
  secrets_.insert_or_assign(key, secret);
  return {};
}

Result<void> MemoryCredentialStore::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  secrets_.erase(key);
  return {};
}

// ---- in a file ----

FileCredentialStore::FileCredentialStore(std::filesystem::path file) : file_(std::move(file)) {}

// Call with mutex_ held: this uses backup_kept_, and set and remove rely on nothing changing
// between their read and their write.
Result<std::map<std::string, std::string>> FileCredentialStore::read() {
  // Something there that cannot be read (a read error included) fails every
  // use of the store, so that it is never replaced.
  auto read = utils::read_state_file(file_);
  if (!read) return fail(std::move(read.error()));
  // No error but no text either: the store counts as empty, so the first set starts from an empty
  // map.
  if (!*read) return std::map<std::string, std::string>{};
  const std::string& text = **read;
  auto secrets = json::read<std::map<std::string, std::string>>(text);
  if (!secrets) {
    // Keep what cannot be read, once, before the next write replaces it.
    if (!backup_kept_) {
      // A failed backup fails the read, so set and remove stop before they write and the
      // unparsable text stays in place. The flag is set only after success, so the next call tries
      // again. A get can trigger the backup too.
      if (auto kept = utils::keep_backup(file_, text, LOG.name); !kept) return fail(std::move(kept.error()));
      backup_kept_ = true;
    }
    return std::map<std::string, std::string>{};
  }
  return secrets;
}

// Call with mutex_ held and with the complete map from read: whatever is missing from `secrets` is
// gone from the file afterwards.
Result<void> FileCredentialStore::write(const std::map<std::string, std::string>& secrets) {
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  if (ec) return fail(Error::system(ec, file_.parent_path().string()));
  return utils::write_state_file(file_, json::write(secrets), 0600);
}

Result<std::optional<std::string>> FileCredentialStore::get(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto secrets = read();
  if (!secrets) return fail(std::move(secrets.error()));
  auto it = secrets->find(key);
  if (it == secrets->end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second};
}

Result<void> FileCredentialStore::set(const std::string& key, const std::string& secret) {
  std::lock_guard lock(mutex_);
  auto secrets = read();
  if (!secrets) return fail(std::move(secrets.error()));
  secrets->insert_or_assign(key, secret);
  return write(*secrets);
}

Result<void> FileCredentialStore::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto secrets = read();
  if (!secrets) return fail(std::move(secrets.error()));
  // Nothing was stored under the key, so the file is neither created nor rewritten.
  if (secrets->erase(key) == 0) return {};
  return write(*secrets);
}

// ---- the Secret Service ----

#ifdef BRELVIX_HAVE_LIBSECRET

namespace {

// Items are found by their attributes; the schema's name is not matched, so
// items stay readable if it is ever renamed.
const SecretSchema* schema() {
  // Static, so the pointer handed to libsecret stays valid for the life of the process. The calls
  // below must pass their attributes under these two names, as strings; the null name ends the
  // list.
  static const SecretSchema s = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Takes over `error` and frees it, after copying its message out. Null is accepted and reads as
// "unknown error".
Error gerror(GError* error, std::string_view doing) {
  std::string message = fmt::format("Secret Service: {}: {}", doing, error ? error->message : "unknown error");
  if (error) g_error_free(error);
  return Error::text(std::move(message));
}

// An item is identified by the pair of application and key, so two applications can use the same
// key without meeting. The null after the attributes in each call ends libsecret's variable
// argument list.
class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::string application) : application_(std::move(application)) {}

  Result<std::optional<std::string>> get(const std::string& key) override {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "application", application_.c_str(), "key",
                                                key.c_str(), nullptr);
    // A null secret can mean a failure or simply no such item, so the error is looked at first.
    if (error) return fail(gerror(error, "lookup"));
    if (!secret) return std::optional<std::string>{};
    std::optional<std::string> value{std::string(secret)};
    // libsecret owns this buffer and needs its own free function, which also wipes the memory;
    // `value` is already a separate copy.
    secret_password_free(secret);
    return value;
  }

  Result<void> set(const std::string& key, const std::string& secret) override {
    GError* error = nullptr;
    // The label is only for display in keyring programs, for example "brelvix_launcher:
    // elyby_client"; lookups go by the attributes.
    const std::string label = fmt::format("{}: {}", application_, key);
    const gboolean ok =
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &error,
                                   "application", application_.c_str(), "key", key.c_str(), nullptr);
    if (!ok || error) return fail(gerror(error, "store"));
    return {};
  }

  Result<void> remove(const std::string& key) override {
    GError* error = nullptr;
    // The return value is ignored on purpose: it is also false when no item matched, which counts
    // as success here. Only `error` marks a failure.
    secret_password_clear_sync(schema(), nullptr, &error, "application", application_.c_str(), "key", key.c_str(),
                               nullptr);
    if (error) return fail(gerror(error, "clear"));
    return {};
  }

 private:
  std::string application_;
};

// Whether a Secret Service answers on the session bus: opening a session is
// a call to the service itself, so it fails at once when none runs.
Result<void> probe_secret_service() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!service) return fail(gerror(error, "connect"));
  // Getting the service object does not prove that a session exists; the algorithms are non-null
  // only once one is open. They are read before the reference is given up.
  const bool has_session = secret_service_get_session_algorithms(service) != nullptr;
  g_object_unref(service);
  if (error) g_error_free(error);
  if (!has_session) return fail_text("Secret Service: no session could be opened");
  return {};
}

}  // namespace

bool secret_service_supported() { return true; }

#else

bool secret_service_supported() { return false; }

#endif

std::unique_ptr<CredentialStore> open_credential_store(std::string_view application,
                                                       const std::filesystem::path& data_dir) {
  const auto file = data_dir / kCredentialFileName;
#ifdef BRELVIX_HAVE_LIBSECRET
  auto probed = probe_secret_service();
  if (probed) return std::make_unique<SecretServiceStore>(std::string(application));
  LOG.warn("No Secret Service available ({}); keeping secrets in {}, readable by this user only",
           probed.error().to_string(), file.string());
#else
  (void)application;
  LOG.warn("This build has no Secret Service support; keeping secrets in {}, readable by this user only",
           file.string());
#endif
  // Both builds end here when the service cannot be used. The choice is made once and holds for
  // the life of the returned store.
  return std::make_unique<FileCredentialStore>(file);
}

}  // namespace shared::platform
