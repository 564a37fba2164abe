// g++ 12 reports a false mismatched new/delete on Asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "java/download.hpp"

#include <archive.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "archive.hpp"
#include "files.hpp"
#include "json/value.hpp"
#include "logs.hpp"
#include "paths.hpp"
#include "platform/process.hpp"
#include "runtime/runtime.hpp"
#include "utils/utf8.hpp"

namespace shared::java {

namespace fs = std::filesystem;

std::string_view error_text(JavaDownloadError e) {
  switch (e) {
    case JavaDownloadError::UnsupportedArchitecture: return "Unsupported architecture";
    case JavaDownloadError::UnsupportedOS: return "Unsupported operating system";
    case JavaDownloadError::NoJavaVersionsAvailable: return "No Java versions available";
    case JavaDownloadError::InvalidDownloadedJava: return "Invalid downloaded Java";
    case JavaDownloadError::NoVersionsArray: return "No versions array";
    case JavaDownloadError::NoDownloadURL: return "No download URL";
    case JavaDownloadError::NoFileNameInURL: return "No file name in URL";
    case JavaDownloadError::NoFileExtensionInURL: return "No file extension in URL";
    case JavaDownloadError::ArchiveDigestMismatch: return "Downloaded Java archive does not match its digest";
    case JavaDownloadError::ArchiveSizeMismatch: return "Downloaded Java archive does not have the size of its record";
    case JavaDownloadError::NoArchiveDigest: return "The Java package record names no SHA-256 digest";
    case JavaDownloadError::NoPackageId: return "The Java package has no valid package id";
  }
  return "Unknown Java download error";
}

Result<std::string> get_java_download_params(std::string_view version, std::string_view archive_type,
                                             std::string_view os_name, std::string_view arch) {
  std::string_view os;
  if (os_name == "linux") {
    os = "linux";
  } else if (os_name == "osx" || os_name == "macos") {
    os = "macos";
  } else if (os_name == "windows") {
    os = "windows";
  } else {
    return fail(Error::module(JavaDownloadError::UnsupportedOS));
  }
  std::string_view service_arch;
  if (arch == "x86_64") {
    service_arch = "x64";
  } else if (arch == "aarch64") {
    service_arch = "aarch64";
  } else {
    return fail(Error::module(JavaDownloadError::UnsupportedArchitecture));
  }
  return fmt::format(
      "java_version={}&os={}&arch={}&archive_type={}&java_package_type=jre&javafx_bundled=false&latest=true"
      "&release_status=ga",
      version, os, service_arch, archive_type);
}

Result<fs::path> get_temp_dir(const fs::path& temp_root) {
  fs::path dir = temp_root / TEMP_DIR_NAME;
  auto made = platform::ensure_private_dir(dir);
  if (!made) return fail(std::move(made.error()));
  return dir;
}

namespace {

constexpr logs::Target LOG{"shared::java::download"};

// ---- the package query ----

struct Package {
  std::string download_url;
  std::string id;  // "package_uuid": the name of its detail record
};

// What the package's detail record says the archive is.
struct ArchiveRecord {
  std::string sha256;
  std::optional<std::uint64_t> size;
};

// A package id is appended to the service's address: letters, digits and
// dashes only (the service's ids are UUIDs).
bool is_package_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!fits) return false;
  }
  return true;
}

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// None for an empty list.
Result<std::optional<Package>> read_package_list(const std::string& body) {
  auto parsed = json::parse(utils::utf8_lossy(body));
  if (!parsed) return fail(std::move(parsed.error()));
  const json::Value& doc = *parsed;
  if (!doc.is_array()) return fail(Error::module(JavaDownloadError::NoVersionsArray));
  if (doc.as_array().empty()) return std::optional<Package>();
  const json::Value& first = doc.as_array().front();
  const json::Value* url = first.is_object() ? first.find("download_url") : nullptr;
  if (!url || !url->is_string()) return fail(Error::module(JavaDownloadError::NoDownloadURL));
  const json::Value* id = first.find("package_uuid");
  if (!id || !id->is_string() || !is_package_id(id->as_string())) {
    return fail(Error::module(JavaDownloadError::NoPackageId));
  }
  Package package;
  package.download_url = url->as_string();
  package.id = id->as_string();
  return std::optional<Package>(std::move(package));
}

// The detail record: an object with the text "sha256_hash" (64 hex digits)
// and, when given, the archive's "size" in bytes.
Result<ArchiveRecord> read_package_record(const std::string& body) {
  auto parsed = json::parse(utils::utf8_lossy(body));
  if (!parsed) return fail(std::move(parsed.error()));
  const json::Value& doc = *parsed;
  const json::Value* digest = doc.is_object() ? doc.find("sha256_hash") : nullptr;
  if (!digest || !digest->is_string() || !is_sha256_hex(digest->as_string())) {
    return fail(Error::module(JavaDownloadError::NoArchiveDigest));
  }
  ArchiveRecord record;
  record.sha256 = digest->as_string();
  if (const json::Value* size = doc.find("size"); size && !size->is_null()) {
    if (size->is_uint()) {
      record.size = size->as_uint();
    } else if (size->is_int() && size->as_int() >= 0) {
      record.size = static_cast<std::uint64_t>(size->as_int());
    } else {
      return fail(Error::module(JavaDownloadError::ArchiveSizeMismatch)
                      .context("The Java package record gives no valid archive size"));
    }
  }
  return record;
}

// ---- the archive file ----

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const unsigned char* data, std::size_t size) { EVP_DigestUpdate(ctx_, data, size); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_, digest, &size);
    std::string out;
    for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // A new file of this user's only, named <dir>/<prefix>XXXXXX<suffix>,
  // locked (flock) as long as a descriptor of it is open: the clean-up of
  // leftovers removes only archives no running download holds. A file that
  // such a clean-up took between its creation and the lock is given up.
  Result<void> create_unique(const fs::path& dir, std::string_view prefix, std::string_view suffix) {
    for (int attempt = 0;; ++attempt) {
      std::string name = (dir / fmt::format("{}XXXXXX{}", prefix, suffix)).string();
      const int fd = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
      if (fd < 0) return fail(last_system_error(name));
      struct stat st {};
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0) {
        fd_ = fd;
        path_ = name;
        return {};
      }
      ::close(fd);
      if (attempt == 15) return fail_text(fmt::format("Could not hold a new archive file in {}", dir.string()));
    }
  }
  // Another descriptor of the same open file: it keeps the lock after `close`.
  int duplicate() const { return ::fcntl(fd_, F_DUPFD_CLOEXEC, 0); }
  const fs::path& path() const { return path_; }
  Result<void> write(const unsigned char* data, std::size_t size) {
    while (size > 0) {
      ssize_t n = ::write(fd_, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(last_system_error(path_.string()));
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return {};
  }
  Result<void> close() {
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return fail(last_system_error(path_.string()));
    return {};
  }

 private:
  int fd_ = -1;
  fs::path path_;
};

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The exact number of bytes the client delivers, when it knows it: the
// length on the wire of a body it does not decode.
std::uint64_t delivered_length(const http::Stream& stream) {
  auto encoding = stream.header("Content-Encoding");
  if (encoding && !equal_ignoring_case(*encoding, "identity")) return 0;
  return stream.content_length().value_or(0);
}

// Removes the file at `path` when it goes out of scope (a finished,
// failed or cancelled download), and only then closes `fd`, which holds the
// file's lock until it is gone.
class RemovedAtEnd {
 public:
  RemovedAtEnd() = default;
  ~RemovedAtEnd() {
    if (!path_.empty()) ::unlink(path_.c_str());
    if (fd_ >= 0) ::close(fd_);
  }
  RemovedAtEnd(const RemovedAtEnd&) = delete;
  RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;
  void set(fs::path path, int fd) {
    path_ = std::move(path);
    fd_ = fd;
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

// A folder of this download's own inside the Java directory, removed with
// whatever is still in it when the object goes out of scope: the archive is
// unpacked there, so none of its entries can land on another runtime, a
// lock folder or anything else of the Java directory.
class PrivateDir {
 public:
  PrivateDir() = default;
  ~PrivateDir() {
    if (!path_.empty()) (void)files::remove_file_or_dir_now(path_);
  }
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;

  // A new directory <dir>/<prefix>XXXXXX, mode 0700.
  Result<void> create(const fs::path& dir, std::string_view prefix) {
    std::string name = (dir / fmt::format("{}XXXXXX", prefix)).string();
    if (::mkdtemp(name.data()) == nullptr) return fail(last_system_error(name));
    path_ = name;
    return {};
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

fs::path lock_dir_of(const fs::path& java_dir, const std::string& version) {
  return java_dir / fmt::format(".{}.lock", version);
}

constexpr std::string_view UNPACK_INFIX = ".unpack.";

std::string unpack_prefix(std::string_view version) { return fmt::format(".{}{}", version, UNPACK_INFIX); }
std::string archive_prefix(std::string_view version) { return fmt::format("java_download.{}.", version); }

// `text` is six characters of a mkstemp name.
bool is_unique_part(std::string_view text) {
  if (text.size() != 6) return false;
  for (char c : text) {
    const bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!fits) return false;
  }
  return true;
}

// An archive of `version` ("java_download.<V>.XXXXXX.<type>"), or one named
// as launchers did before the version was part of the name
// ("java_download.XXXXXX.<type>").
bool is_archive_of(std::string_view name, std::string_view version) {
  for (std::string_view type : ARCHIVE_TYPES) {
    const std::string ending = fmt::format(".{}", type);
    if (!name.ends_with(ending)) continue;
    std::string_view rest = name.substr(0, name.size() - ending.size());
    for (const std::string& prefix : {archive_prefix(version), std::string("java_download.")}) {
      if (rest.starts_with(prefix) && is_unique_part(rest.substr(prefix.size()))) return true;
    }
  }
  return false;
}

// An archive of any version, as `is_archive_of` reads names.
bool is_any_archive(std::string_view name) {
  for (std::string_view type : ARCHIVE_TYPES) {
    const std::string ending = fmt::format(".{}", type);
    if (!name.ends_with(ending)) continue;
    std::string_view rest = name.substr(0, name.size() - ending.size());
    const auto dot = rest.rfind('.');
    if (dot == std::string_view::npos || !is_unique_part(rest.substr(dot + 1))) continue;
    const std::string_view head = rest.substr(0, dot);
    if (head == "java_download") return true;
    if (head.starts_with("java_download.") && is_archive_of(name, head.substr(std::string_view("java_download.").size()))) {
      return true;
    }
  }
  return false;
}

// Removes the archive at `path` unless a running download holds its lock.
void remove_unless_held(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat held {};
  struct stat there {};
  if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      ::lstat(path.c_str(), &there) == 0 && there.st_ino == held.st_ino && there.st_dev == held.st_dev) {
    if (::unlink(path.c_str()) == 0) LOG.info("Removed a Java archive an earlier download left: {}", path.string());
  }
  ::close(fd);
}

// What killed downloads of `version` left: their unpack folders in the Java
// directory and the archives no running download holds in the download
// directory. Called with the version's lock held, so no unpack of it runs.
void remove_download_leftovers(const fs::path& java_dir, const std::string& version, const fs::path& download_dir) {
  const std::string unpack = unpack_prefix(version);
  std::error_code ec;
  for (fs::directory_iterator it(java_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(unpack) || !is_unique_part(std::string_view(name).substr(unpack.size()))) continue;
    if (auto removed = files::remove_file_or_dir_now(it->path()); !removed) {
      LOG.warn("Could not remove what an earlier Java download left:\n{}", removed.error().detailed());
    } else {
      LOG.info("Removed the unpack folder an earlier Java download left: {}", it->path().string());
    }
  }
  ec.clear();
  for (fs::directory_iterator it(download_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_archive_of(it->path().filename().string(), version)) remove_unless_held(it->path());
  }
}

// Holds the lock of one Java version's directory, waiting while another
// download (of this process or another) holds it.
asio::awaitable<Result<platform::DirectoryLock>> lock_version(const fs::path& lock_dir) {
  std::error_code ec;
  fs::create_directories(lock_dir, ec);
  if (ec) co_return fail(Error::system(ec, lock_dir.string()));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto taken = platform::DirectoryLock::try_lock(lock_dir);
    if (taken) co_return std::move(*taken);
    // A lock held elsewhere is reported as a text; opening or locking failed
    // as a system error.
    if (taken.error().kind() == ErrorKind::System) co_return fail(std::move(taken.error()));
    timer.expires_after(std::chrono::milliseconds(100));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// The runtime at <java dir>/<version> when it passes the version check. Such
// a runtime is used as it is and never replaced: a running game or installer
// may be using it. Called with the version's lock held.
asio::awaitable<std::optional<JavaInstallation>> runtime_in_place(Context& context, const std::string& version,
                                                                  const fs::path& java_dir) {
  const fs::path executable = java_dir / version / "bin" / "java";
  auto installation = co_await get_installation(context, executable);
  if (!installation || !does_match(*installation, version)) co_return std::nullopt;
  installation->path = executable;
  co_return installation;
}

// ---- unpacking ----

struct ReadDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

}  // namespace

// The most bytes one runtime archive may unpack to.
constexpr std::uint64_t UNPACK_LIMIT = 2 * archive::GiB;

Result<void> unpack_archive(const fs::path& archive, std::string_view archive_type, const fs::path& dir) {
  std::unique_ptr<struct archive, ReadDeleter> in(archive_read_new());
  if (!in) return fail_text("Failed to set up the archive reader");
  if (archive_type == "zip") {
    archive_read_support_format_zip(in.get());
  } else {
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
  }
  if (archive_read_open_filename(in.get(), archive.c_str(), 64 * 1024) != ARCHIVE_OK) {
    const char* text = archive_error_string(in.get());
    return fail_text(fmt::format("Failed to open {}: {}", archive.string(), text ? text : "unknown archive error"));
  }
  archive::ExtractOptions options;
  options.max_bytes = UNPACK_LIMIT;
  options.archive_name = "the Java archive";
  return archive::extract(in.get(), dir, options);
}

Result<std::string> unpacked_dir_name(std::string_view url, std::string_view archive_type) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle) return fail_text("Failed to set up the URL parser");
  std::string text(url);
  CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS | CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) return fail_text(fmt::format("Invalid URL \"{}\": {}", url, curl_url_strerror(code)));
  char* raw_path = nullptr;
  code = curl_url_get(handle.get(), CURLUPART_PATH, &raw_path, 0);
  if (code != CURLUE_OK) return fail(Error::module(JavaDownloadError::NoFileNameInURL));
  std::string path(raw_path);
  curl_free(raw_path);
  if (path.empty() || path.front() != '/') return fail(Error::module(JavaDownloadError::NoFileNameInURL));
  std::string file_name = path.substr(path.rfind('/') + 1);
  std::string ending = fmt::format(".{}", archive_type);
  if (!file_name.ends_with(ending)) return fail(Error::module(JavaDownloadError::NoFileExtensionInURL));
  std::string name = file_name.substr(0, file_name.size() - ending.size());
  auto checked = paths::check_component(name);
  if (!checked) return fail(std::move(checked.error()));
  return name;
}

namespace {

// One archive type. None: the service lists no package of that type.
asio::awaitable<Result<std::optional<JavaInstallation>>> try_archive_type(Context& context,
                                                                          const DownloadSettings& settings,
                                                                          http::Client& client,
                                                                          const std::string& version,
                                                                          const fs::path& java_dir,
                                                                          const DownloadProgress& progress,
                                                                          std::string_view archive_type) {
  using Out = std::optional<JavaInstallation>;
  const fs::path destination = java_dir / version;
  const fs::path executable = destination / "bin" / "java";

  auto params = get_java_download_params(version, archive_type, settings.os_name, settings.arch);
  if (!params) co_return fail(std::move(params.error()));
  std::string query_url = fmt::format("{}?{}", settings.metadata_url, *params);
  auto body = co_await client.get_text(query_url, settings.limits.small());
  if (!body) co_return fail(std::move(body.error()));
  auto package = read_package_list(*body);
  if (!package) co_return fail(std::move(package.error()));
  if (!*package) co_return Out();
  const std::string download_url = (*package)->download_url;

  // The list names no digest: the package's own record does.
  auto record_body = co_await client.get_text(settings.metadata_url + (*package)->id, settings.limits.small());
  if (!record_body) co_return fail(std::move(record_body.error()));
  auto record = read_package_record(*record_body);
  if (!record) co_return fail(std::move(record.error()));

  auto stream = co_await client.get_stream(download_url, settings.limits.large());
  if (!stream) co_return fail(std::move(stream.error()));
  auto temp_dir = get_temp_dir(settings.temp_root);
  if (!temp_dir) co_return fail(std::move(temp_dir.error()));
  OutputFile file;
  RemovedAtEnd archive_file;
  if (auto made = file.create_unique(*temp_dir, archive_prefix(version), fmt::format(".{}", archive_type)); !made) {
    co_return fail(std::move(made.error()));
  }
  archive_file.set(file.path(), file.duplicate());
  const fs::path archive = file.path();

  progress.set_length(delivered_length(*stream));
  Sha256 digest;
  std::uint64_t received = 0;
  for (;;) {
    auto piece = co_await stream->next();
    if (!piece) co_return fail(std::move(piece.error()));
    if (!*piece) break;
    const http::Bytes& bytes = **piece;
    received += bytes.size();
    if (record->size && received > *record->size) co_return fail(Error::module(JavaDownloadError::ArchiveSizeMismatch));
    if (auto written = file.write(bytes.data(), bytes.size()); !written) co_return fail(std::move(written.error()));
    digest.update(bytes.data(), bytes.size());
    progress.inc(bytes.size());
  }
  progress.finish();
  if (auto closed = file.close(); !closed) co_return fail(std::move(closed.error()));
  if (record->size && received != *record->size) co_return fail(Error::module(JavaDownloadError::ArchiveSizeMismatch));
  if (!equal_ignoring_case(digest.hex(), record->sha256)) {
    co_return fail(Error::module(JavaDownloadError::ArchiveDigestMismatch));
  }

  // One download at a time unpacks and renames this version's directory.
  auto lock = co_await lock_version(lock_dir_of(java_dir, version));
  if (!lock) co_return fail(std::move(lock.error()));
  // A fitting runtime there now (another download's, or one that came while
  // this one ran) is used as it is.
  if (auto in_place = co_await runtime_in_place(context, version, java_dir)) co_return Out(std::move(*in_place));
  auto install = [&]() -> Result<void> {
    auto name = unpacked_dir_name(download_url, archive_type);
    if (!name) return fail(std::move(name.error()));
    PrivateDir unpack_dir;
    if (auto made = unpack_dir.create(java_dir, unpack_prefix(version)); !made) return made;
    auto unpacked = unpack_archive(archive, archive_type, unpack_dir.path());
    if (!unpacked) return unpacked;
    const fs::path runtime_dir = unpack_dir.path() / *name;
    struct stat st {};
    if (::lstat(runtime_dir.c_str(), &st) != 0) return fail(last_system_error(runtime_dir.string()));
    if (!S_ISDIR(st.st_mode)) return fail(Error::system(std::make_error_code(std::errc::not_a_directory), runtime_dir.string()));
    // Whatever is at the destination goes (a link as a link), then the
    // runtime takes its place in one rename.
    auto removed = files::remove_file_or_dir_now(destination);
    if (!removed) return removed;
    std::error_code ec;
    fs::rename(runtime_dir, destination, ec);
    if (ec) return fail(Error::system(ec, runtime_dir.string()));
    return {};
  };
  auto installed = co_await runtime::run_blocking(context.blocking, install);
  if (!installed) co_return fail(std::move(installed.error()));
  bool fits = co_await check_java(context, version, executable);
  if (!fits) co_return fail(Error::module(JavaDownloadError::InvalidDownloadedJava));

  auto installation = co_await get_installation(context, executable);
  if (!installation) co_return Out();
  installation->path = executable;
  co_return Out(std::move(*installation));
}

}  // namespace

asio::awaitable<Result<JavaInstallation>> download_java(Context context, DownloadSettings settings,
                                                        std::string version, fs::path java_dir,
                                                        DownloadProgress progress) {
  // A runtime of this version already in place that passes the check is
  // used as it is, without asking the service.
  {
    auto lock = co_await lock_version(lock_dir_of(java_dir, version));
    if (!lock) co_return fail(std::move(lock.error()));
    // First what killed downloads of this version left.
    auto leftovers = [&] {
      auto download_dir = get_temp_dir(settings.temp_root);
      remove_download_leftovers(java_dir, version, download_dir ? *download_dir : fs::path());
    };
    co_await runtime::run_blocking(context.blocking, leftovers);
    if (auto in_place = co_await runtime_in_place(context, version, java_dir)) co_return std::move(*in_place);
  }
  http::ClientOptions options;
  options.proxies = settings.proxies;
  auto client = http::Client::create(std::move(options));
  if (!client) co_return fail(std::move(client.error()));
  for (std::string_view archive_type : ARCHIVE_TYPES) {
    auto found = co_await try_archive_type(context, settings, **client, version, java_dir, progress, archive_type);
    if (!found) co_return fail(std::move(found.error()));
    if (*found) co_return std::move(**found);
  }
  co_return fail(Error::module(JavaDownloadError::NoJavaVersionsAvailable));
}

void remove_archive_leftovers(const fs::path& download_dir) {
  std::error_code ec;
  std::vector<fs::path> found;
  for (fs::directory_iterator it(download_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_any_archive(it->path().filename().string())) found.push_back(it->path());
  }
  for (const auto& p : found) remove_unless_held(p);
}

void remove_unpack_leftovers(const fs::path& java_dir) {
  std::error_code ec;
  std::vector<fs::path> found;
  for (fs::directory_iterator it(java_dir, ec), end; !ec && it != end; it.increment(ec)) found.push_back(it->path());
  for (const auto& path : found) {
    const std::string name = path.filename().string();
    const auto infix = name.rfind(UNPACK_INFIX);
    if (!name.starts_with('.') || infix == std::string::npos || infix < 2) continue;
    if (!is_unique_part(std::string_view(name).substr(infix + UNPACK_INFIX.size()))) continue;
    const std::string version = name.substr(1, infix - 1);
    // A download of that version that holds its lock may be unpacking there.
    std::optional<platform::DirectoryLock> lock;
    const fs::path lock_dir = lock_dir_of(java_dir, version);
    if (fs::exists(fs::symlink_status(lock_dir, ec))) {
      auto taken = platform::DirectoryLock::try_lock(lock_dir);
      if (!taken) continue;
      lock.emplace(std::move(*taken));
    }
    if (auto removed = files::remove_file_or_dir_now(path); !removed) {
      LOG.warn("Could not remove what an earlier Java download left:\n{}", removed.error().detailed());
    } else {
      LOG.info("Removed the unpack folder an earlier Java download left: {}", path.string());
    }
  }
}

}  // namespace shared::java
