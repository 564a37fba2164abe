// g++ 12 reports a false mismatched new/delete on Asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "java/download.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sched.h>
#include <unistd.h>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "files.hpp"
#include "json/value.hpp"
#include "paths.hpp"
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

// ---- the package query ----

struct Package {
  std::string download_url;
  std::optional<std::string> sha256;
};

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
  Package package;
  package.download_url = url->as_string();
  if (const json::Value* digest = first.find("sha256_hash"); digest && digest->is_string()) {
    package.sha256 = digest->as_string();
  }
  return std::optional<Package>(std::move(package));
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

  Result<void> open(const fs::path& path) {
    path_ = path;
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) return fail(last_system_error(path.string()));
    return {};
  }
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

// ---- unpacking ----

struct ReadDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};

constexpr int EXTRACT_FLAGS = ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                              ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS;

Error archive_error(struct archive* a, std::string_view what) {
  const char* text = archive_error_string(a);
  return Error::text(fmt::format("{}: {}", what, text ? text : "unknown archive error"));
}

// Runs on a thread whose working directory is its own and is `dir`:
// libarchive resolves entry names against the working directory.
Result<void> extract_here(const fs::path& archive, std::string_view archive_type) {
  std::unique_ptr<struct archive, ReadDeleter> in(archive_read_new());
  std::unique_ptr<struct archive, WriteDeleter> out(archive_write_disk_new());
  if (!in || !out) return fail_text("Failed to set up the archive reader");
  if (archive_type == "zip") {
    archive_read_support_format_zip(in.get());
  } else {
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
  }
  archive_write_disk_set_options(out.get(), EXTRACT_FLAGS);
  if (archive_read_open_filename(in.get(), archive.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return fail(archive_error(in.get(), fmt::format("Failed to open {}", archive.string())));
  }
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(archive_error(in.get(), "Failed to read the Java archive"));
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    const auto type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) || (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)) {
      return fail_text(fmt::format("Refusing \"{}\" in the Java archive: only directories, files and symbolic links "
                                   "are unpacked",
                                   name));
    }
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return fail(archive_error(out.get(), fmt::format("Failed to unpack \"{}\"", name)));
    }
    if (type == AE_IFREG) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      while ((r = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
        if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
          return fail(archive_error(out.get(), fmt::format("Failed to unpack \"{}\"", name)));
        }
      }
      if (r != ARCHIVE_EOF) return fail(archive_error(in.get(), "Failed to read the Java archive"));
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return fail(archive_error(out.get(), fmt::format("Failed to unpack \"{}\"", name)));
    }
  }
  // Directory permissions (and zip modes recorded for directories) are applied here.
  if (archive_write_close(out.get()) != ARCHIVE_OK) return fail(archive_error(out.get(), "Failed to unpack"));
  return {};
}

}  // namespace

Result<void> unpack_archive(const fs::path& archive, std::string_view archive_type, const fs::path& dir) {
  std::optional<Result<void>> result;
  fs::path archive_abs = fs::absolute(archive);
  std::thread worker([&] {
    if (::unshare(CLONE_FS) != 0) {
      result = fail(last_system_error().context("Failed to give the unpacking thread its own working directory"));
      return;
    }
    if (::chdir(dir.c_str()) != 0) {
      result = fail(last_system_error(dir.string()));
      return;
    }
    result = extract_here(archive_abs, archive_type);
  });
  worker.join();
  return std::move(*result);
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
  auto params = get_java_download_params(version, archive_type, settings.os_name, settings.arch);
  if (!params) co_return fail(std::move(params.error()));
  std::string query_url = fmt::format("{}?{}", settings.metadata_url, *params);
  auto body = co_await client.get_text(query_url);
  if (!body) co_return fail(std::move(body.error()));
  auto package = read_package_list(*body);
  if (!package) co_return fail(std::move(package.error()));
  if (!*package) co_return Out();
  const std::string download_url = (*package)->download_url;
  const std::optional<std::string> expected_sha256 = (*package)->sha256;

  auto stream = co_await client.get_stream(download_url);
  if (!stream) co_return fail(std::move(stream.error()));
  auto temp_dir = get_temp_dir(settings.temp_root);
  if (!temp_dir) co_return fail(std::move(temp_dir.error()));
  const fs::path archive = *temp_dir / fmt::format("java_download.{}", archive_type);
  OutputFile file;
  if (auto opened = file.open(archive); !opened) co_return fail(std::move(opened.error()));

  progress.set_length(delivered_length(*stream));
  Sha256 digest;
  for (;;) {
    auto piece = co_await stream->next();
    if (!piece) co_return fail(std::move(piece.error()));
    if (!*piece) break;
    const http::Bytes& bytes = **piece;
    if (auto written = file.write(bytes.data(), bytes.size()); !written) co_return fail(std::move(written.error()));
    digest.update(bytes.data(), bytes.size());
    progress.inc(bytes.size());
  }
  progress.finish();
  if (auto closed = file.close(); !closed) co_return fail(std::move(closed.error()));
  if (expected_sha256 && !equal_ignoring_case(digest.hex(), *expected_sha256)) {
    co_return fail(Error::module(JavaDownloadError::ArchiveDigestMismatch));
  }

  const fs::path destination = java_dir / version;
  auto install = [&]() -> Result<void> {
    std::error_code ec;
    if (fs::exists(destination, ec) || fs::is_symlink(destination, ec)) {
      auto removed = files::remove_file_or_dir_now(destination);
      if (!removed) return removed;
    }
    fs::create_directories(java_dir, ec);
    if (ec) return fail(Error::system(ec, java_dir.string()));
    auto unpacked = unpack_archive(archive, archive_type, java_dir);
    if (!unpacked) return unpacked;
    auto name = unpacked_dir_name(download_url, archive_type);
    if (!name) return fail(std::move(name.error()));
    fs::rename(java_dir / *name, destination, ec);
    if (ec) return fail(Error::system(ec, (java_dir / *name).string()));
    return {};
  };
  auto installed = co_await runtime::run_blocking(context.blocking, install);
  if (!installed) co_return fail(std::move(installed.error()));

  const fs::path executable = destination / "bin" / "java";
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

}  // namespace shared::java
