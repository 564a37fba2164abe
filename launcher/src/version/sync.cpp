#include "version/sync.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <system_error>

#include "logs.hpp"
#include "paths.hpp"
#include "platform/system.hpp"
#include "progress_tasks.hpp"
#include "runtime/runtime.hpp"
#include "utils/atomic_write.hpp"
#include "utils/debug_text.hpp"
#include "version/asset_metadata.hpp"

namespace launcher::version::sync {

namespace fs = std::filesystem;
using shared::Error;
using shared::Result;
using shared::files::DownloadEntry;
using shared::version::extra_version_metadata::MicrosoftAuthBackend;

namespace {

constexpr shared::logs::Target LOG{"launcher::version::sync"};
constexpr std::size_t MAX_HASH_REQUESTS = 20;
constexpr const char* MARKER = ".download_complete";

std::string debug_path(const fs::path& p) { return shared::utils::quoted(p.string()); }

// The relative path of `rel` with "." removed, or none when it is absolute,
// holds a NUL or climbs above its start.
std::optional<fs::path> safe_relative(std::string_view rel) {
  if (rel.find('\0') != std::string_view::npos) return std::nullopt;
  fs::path p{std::string(rel)};
  if (p.has_root_name() || p.has_root_directory()) return std::nullopt;
  fs::path out;
  int depth = 0;
  for (const auto& part : p) {
    const auto s = part.string();
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      if (--depth < 0) return std::nullopt;
      out = out.parent_path();
      continue;
    }
    ++depth;
    out /= part;
  }
  return out;
}

// The digest a ".sha1" file gives: its first whitespace-separated word when
// that is 40 hex digits (in lower case here), as a bare hash, a hash with a
// line end and sha1sum's "<hash>  <file name>" all have it; none otherwise.
std::optional<std::string> checksum_file_digest(std::string_view body) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::size_t start = 0;
  while (start < body.size() && blank(body[start])) ++start;
  std::size_t end = start;
  while (end < body.size() && !blank(body[end])) ++end;
  if (end - start != 40) return std::nullopt;
  std::string digest;
  digest.reserve(40);
  for (char c : body.substr(start, 40)) {
    if (c >= '0' && c <= '9') digest.push_back(c);
    else if (c >= 'a' && c <= 'f') digest.push_back(c);
    else if (c >= 'A' && c <= 'F') digest.push_back(static_cast<char>(c - 'A' + 'a'));
    else return std::nullopt;
  }
  return digest;
}

// The first component of `path` below `base` that is a symbolic link, the
// last component included (`path` lies lexically inside `base`).
std::optional<fs::path> link_on_the_way(const fs::path& base, const fs::path& path) {
  fs::path at = base;
  for (const auto& part : path.lexically_relative(base)) {
    if (part.empty() || part == ".") continue;
    at /= part;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(at, ec))) return at;
  }
  return std::nullopt;
}

bool exists_following(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

struct NativeJar {
  const shared::version::version_metadata::Download* download;
  std::string classifier;
};

std::optional<NativeJar> native_jar(const Library& library) {
  if (!library.natives || !library.downloads || !library.downloads->classifiers) return std::nullopt;
  auto key = library.natives->find(natives_os_key());
  if (key == library.natives->end()) return std::nullopt;
  auto found = library.downloads->classifiers->find(key->second);
  if (found == library.downloads->classifiers->end()) return std::nullopt;
  return NativeJar{&found->second, key->second};
}

Error archive_error(archive* a, const fs::path& jar) {
  const char* text = archive_error_string(a);
  return Error::text(fmt::format("Failed to read archive {:?}: {}", jar.string(), text ? text : "unknown error"));
}

Error too_large_error(const fs::path& jar, std::uint64_t max_bytes) {
  return Error::text(
      fmt::format("Native jar {:?} takes the natives of this sync over {} bytes", jar.string(), max_bytes));
}

// Unpacks one jar. Each file is written under a temporary name beside its
// target and renamed over it once whole, so that a game that has the old
// file mapped keeps it whole, and a failed unpack (the cap, a read error, a
// full disk) leaves the old file and removes its temporary file. `written`
// counts the bytes written so far in this sync, at most `max_bytes`.
Result<void> extract_jar(const fs::path& jar, const fs::path& natives_dir, std::uint64_t max_bytes,
                         std::uint64_t& written) {
  std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), &archive_read_free);
  archive* a = reader.get();
  archive_read_support_format_zip(a);
  if (archive_read_open_filename(a, jar.c_str(), 1 << 16) != ARCHIVE_OK) return shared::fail(archive_error(a, jar));
  std::array<char, 1 << 16> buffer{};
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return shared::fail(archive_error(a, jar));
    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw ? raw : "";
    auto rel = safe_relative(name);
    if (!rel || rel->empty()) continue;
    const fs::path target = natives_dir / *rel;
    const bool dir_name = !name.empty() && (name.back() == '/' || name.back() == '\\');
    std::error_code ec;
    if (dir_name || archive_entry_filetype(entry) == AE_IFDIR) {
      fs::create_directories(target, ec);
      if (ec) return shared::fail(Error::system(ec, target.string()));
      continue;
    }
    if (archive_entry_filetype(entry) == AE_IFLNK) continue;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return shared::fail(Error::system(ec, target.parent_path().string()));
    // What an unpack killed half-way left beside this file (the natives
    // folder is this launcher folder's own: no other launcher writes there).
    if (auto cleaned = shared::utils::remove_leftover_temp_files(target); !cleaned) return cleaned;
    auto out = shared::utils::AtomicFile::create(target);
    if (!out) return shared::fail(std::move(out.error()));
    for (;;) {
      const la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
      if (n < 0) return shared::fail(archive_error(a, jar));
      if (n == 0) break;
      if (static_cast<std::uint64_t>(n) > max_bytes - written) return shared::fail(too_large_error(jar, max_bytes));
      written += static_cast<std::uint64_t>(n);
      auto put = out->write(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      if (!put) return put;
    }
    if (auto placed = out->commit(false); !placed) return placed;
  }
  return {};
}

// A copy of `source` at `target`, written beside it and renamed over it (a
// game may be reading the old one). Blocking. Other temporary files beside
// it stay: the assets folder may be another launcher folder's too, whose
// sync may be placing the same file (the start sweeps what killed ones left).
Result<void> copy_replacing(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return shared::fail(Error::system(ec, target.parent_path().string()));
  std::ifstream in(source, std::ios::binary);
  if (!in) return shared::fail(Error::system(errno, source.string()));
  auto out = shared::utils::AtomicFile::create(target);
  if (!out) return shared::fail(std::move(out.error()));
  std::array<char, 1 << 16> buffer{};
  while (in) {
    in.read(buffer.data(), buffer.size());
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    if (auto put = out->write(std::string_view(buffer.data(), n)); !put) return put;
  }
  if (in.bad()) return shared::fail(Error::system(EIO, source.string()));
  return out->commit(false);
}

// The games of old asset indexes read each object under its own name from
// `dir`: a copy of every object is placed there unless the file there
// already has the object's SHA-1. Nothing is written through a symbolic link
// below `link_base` (the folder `dir` lies in): such a link fails the step,
// naming it, before anything is written; so does a name that leaves `dir`.
asio::awaitable<Result<void>> place_named_objects(const shared::version::asset_metadata::AssetsMetadata& assets,
                                                  const fs::path& objects_dir, const fs::path& link_base,
                                                  const fs::path& dir, asio::any_io_executor blocking) {
  auto named = named_copy_checks(assets, dir);
  if (!named) co_return shared::fail(std::move(named.error()));
  std::vector<CheckEntry> checks = std::move(*named);
  std::map<fs::path, fs::path> sources;  // target -> object file
  for (const auto& entry : checks) {
    const std::string& hash = *entry.remote_sha1;
    sources.insert_or_assign(entry.path, objects_dir / hash.substr(0, 2) / hash);
  }
  auto find_link = [&]() -> Result<void> {
    for (const auto& entry : checks) {
      if (auto link = link_on_the_way(link_base, entry.path)) {
        return shared::fail_text(fmt::format("Asset {} would be written through the symbolic link {}",
                                             debug_path(entry.path), debug_path(*link)));
      }
    }
    return {};
  };
  if (auto clear = co_await shared::runtime::run_blocking(blocking, find_link); !clear) co_return clear;
  auto quiet = std::make_shared<const shared::progress::NoProgressBar<std::string>>();
  auto stale = co_await shared::files::get_download_entries(blocking, std::move(checks), quiet);
  if (!stale) co_return shared::fail(stale.error());
  for (const auto& entry : *stale) {
    auto copy = [&source = sources.at(entry.path), &target = entry.path] { return copy_replacing(source, target); };
    if (auto copied = co_await shared::runtime::run_blocking(blocking, copy); !copied) co_return copied;
  }
  co_return Result<void>{};
}

}  // namespace

Result<std::optional<CheckEntry>> logger_configuration_check(const CompleteVersionMetadata& metadata,
                                                             const fs::path& assets_dir) {
  const auto logging = metadata.get_logging();
  if (!logging) return std::optional<CheckEntry>();
  auto file = logging->file.path_in(assets_dir);
  if (!file) return shared::fail(std::move(file.error()));
  CheckEntry entry;
  entry.url = logging->file.url;
  entry.remote_sha1 = logging->file.sha1;
  entry.path = std::move(*file);
  return std::optional<CheckEntry>(std::move(entry));
}

Result<std::vector<CheckEntry>> named_copy_checks(const shared::version::asset_metadata::AssetsMetadata& assets,
                                                  const fs::path& dir) {
  std::vector<CheckEntry> checks;
  checks.reserve(assets.objects.size());
  for (const auto& [name, object] : assets.objects) {
    auto target = join_inside(dir, name);
    if (!target || target->lexically_normal() == dir.lexically_normal()) {
      return shared::fail_text(fmt::format("Invalid asset name {:?}", name));
    }
    std::string hash = object.hash;
    std::transform(hash.begin(), hash.end(), hash.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    CheckEntry entry;
    entry.remote_sha1 = std::move(hash);
    entry.path = std::move(*target);
    checks.push_back(std::move(entry));
  }
  return checks;
}

std::string natives_os_key() {
  return shared::version::version_metadata::get_arch_os_name(shared::platform::os_name, shared::platform::os_arch);
}

Result<fs::path> join_inside(const fs::path& base, std::string_view rel) {
  auto safe = safe_relative(rel);
  if (!safe) return shared::fail_text(fmt::format("Path leads outside of {:?}: {:?}", base.string(), rel));
  return base / *safe;
}

asio::awaitable<std::pair<fs::path, Result<std::string>>> fetch_single_hash(std::shared_ptr<shared::http::Client> client,
                                                                            fs::path path, std::string url,
                                                                            std::chrono::milliseconds head_timeout,
                                                                            std::chrono::milliseconds timeout) {
  using Out = std::pair<fs::path, Result<std::string>>;
  shared::http::RequestOptions options;
  options.head_timeout = head_timeout;
  options.timeout = timeout;
  options.timeout_is_connect_failure = true;
  auto stream = co_await client->get_stream(url, options);
  if (!stream) co_return Out(std::move(path), shared::fail(std::move(stream.error())));
  // Read no further than one byte past the most a checksum file may hold;
  // dropping the stream then abandons the rest of the body.
  std::string body;
  for (;;) {
    auto piece = co_await stream->next();
    if (!piece) co_return Out(std::move(path), shared::fail(std::move(piece.error())));
    if (!*piece) break;
    const std::size_t room = MAX_CHECKSUM_FILE_BYTES + 1 - body.size();
    body.append(reinterpret_cast<const char*>((*piece)->data()), std::min(room, (*piece)->size()));
    if (body.size() > MAX_CHECKSUM_FILE_BYTES) break;
  }
  co_return Out(std::move(path), std::move(body));
}

asio::awaitable<Result<HashMap>> fetch_hashes(ChecksumMap checksums, const SyncSettings& settings) {
  HashMap result;
  if (checksums.empty()) co_return result;
  shared::http::ClientOptions client_options;
  client_options.proxies = settings.download.proxies;
  auto client = shared::http::Client::create(client_options);
  if (!client) co_return shared::fail(client.error());
  using Item = std::pair<fs::path, Result<std::string>>;
  shared::progress::TaskSet<Item> tasks(co_await asio::this_coro::executor);
  auto next = checksums.begin();
  auto start_next = [&] {
    tasks.spawn(fetch_single_hash(*client, next->first, next->second, settings.hash_head_timeout, settings.hash_timeout));
    ++next;
  };
  while (next != checksums.end() && tasks.size() < MAX_HASH_REQUESTS) start_next();
  while (!tasks.empty()) {
    auto done = co_await tasks.next();
    if (done.second && done.second->size() > MAX_CHECKSUM_FILE_BYTES) {
      LOG.warn("SHA1 file larger than {} bytes: {:?}", MAX_CHECKSUM_FILE_BYTES, checksums.at(done.first));
    } else if (done.second) {
      if (auto digest = checksum_file_digest(*done.second)) {
        result.emplace(std::move(done.first), std::move(*digest));
      } else {
        LOG.warn("SHA1 file holds no hash: {:?}", checksums.at(done.first));
      }
    } else if (done.second.error().http_status() == 404) {
      LOG.warn("SHA1 hash not found: {:?}", checksums.at(done.first));
    } else {
      co_return shared::fail(std::move(done.second.error()));
    }
    if (next != checksums.end()) start_next();
  }
  co_return result;
}

asio::awaitable<Result<std::vector<CheckEntry>>> get_libraries_entries(const std::vector<Library>& libraries,
                                                                       fs::path libraries_dir,
                                                                       const SyncSettings& settings) {
  std::vector<CheckEntry> entries;
  ChecksumMap checksums;
  for (const auto& library : libraries) {
    auto rel = Library::get_path_from_name(library.name);
    if (!rel) co_return shared::fail(rel.error());
    auto jar_path = join_inside(libraries_dir, *rel);
    if (!jar_path) co_return shared::fail(jar_path.error());
    std::vector<CheckEntry> candidates;
    if (!library.downloads) {
      CheckEntry jar;
      jar.url = library.get_url(settings.libraries_base_url) + "/" + shared::http::percent_encode_path(*rel);
      jar.remote_sha1 = library.sha1;
      // A legacy library lists the digests its jar may have instead.
      if (!jar.remote_sha1 && library.checksums && !library.checksums->empty()) {
        jar.remote_sha1 = library.checksums->front();
        jar.other_sha1.assign(library.checksums->begin() + 1, library.checksums->end());
      }
      jar.path = *jar_path;
      candidates.push_back(std::move(jar));
    } else {
      if (library.downloads->artifact) {
        CheckEntry jar;
        jar.url = library.downloads->artifact->url;
        jar.remote_sha1 = library.downloads->artifact->sha1;
        jar.path = *jar_path;
        candidates.push_back(std::move(jar));
      }
      if (auto native = native_jar(library)) {
        auto path = Library::get_native_path(library.name, libraries_dir, native->classifier, native->download->url);
        if (!path) co_return shared::fail(path.error());
        auto inside = join_inside(libraries_dir, path->lexically_relative(libraries_dir).string());
        if (!inside) co_return shared::fail(inside.error());
        CheckEntry jar;
        jar.url = native->download->url;
        jar.remote_sha1 = native->download->sha1;
        jar.path = *inside;
        candidates.push_back(std::move(jar));
      }
    }
    for (auto& candidate : candidates) {
      if (!candidate.remote_sha1 && exists_following(candidate.path)) {
        checksums.insert_or_assign(candidate.path, library.get_url(settings.libraries_base_url) +
                                                       shared::http::percent_encode_path(*rel + ".sha1"));
        entries.push_back(std::move(candidate));
      } else if (!candidate.url.empty()) {
        entries.push_back(std::move(candidate));
      } else {
        LOG.info("Skipping library with no URL: {}", debug_path(candidate.path));
      }
    }
  }
  auto hashes = co_await fetch_hashes(std::move(checksums), settings);
  if (!hashes) co_return shared::fail(hashes.error());
  for (auto& entry : entries) {
    if (entry.remote_sha1) continue;
    if (auto found = hashes->find(entry.path); found != hashes->end()) entry.remote_sha1 = found->second;
  }
  co_return entries;
}

Result<void> extract_natives(const std::vector<Library>& libraries, const fs::path& libraries_dir,
                             const fs::path& natives_dir, std::uint64_t max_bytes) {
  std::uint64_t written = 0;
  for (const auto& library : libraries) {
    auto native = native_jar(library);
    if (!native) continue;
    auto path = Library::get_native_path(library.name, libraries_dir, native->classifier, native->download->url);
    if (!path) return shared::fail(path.error());
    if (auto done = extract_jar(*path, natives_dir, max_bytes, written); !done) return done;
  }
  return {};
}

namespace {

// A rule that gets a completion marker (neither `overwrite` nor `recursive`)
// whose marker would be written through a symbolic link below the instance
// folder: its folder, a folder on the way to it, or the marker itself.
Result<void> marker_through_link(const fs::path& instance_dir, const Include& rule) {
  if (rule.overwrite || rule.recursive) return {};
  auto rule_dir = join_inside(instance_dir, rule.path);
  if (!rule_dir) return shared::fail(rule_dir.error());
  const fs::path marker = *rule_dir / MARKER;
  if (auto link = link_on_the_way(instance_dir, marker)) {
    return shared::fail_text(fmt::format("Include rule marker {} would be written through the symbolic link {}",
                                         debug_path(marker), debug_path(*link)));
  }
  return {};
}

}  // namespace

asio::awaitable<Result<std::vector<CheckEntry>>> get_objects_entries(fs::path instance_dir,
                                                                     const std::vector<Include>& includes,
                                                                     bool force_overwrite,
                                                                     asio::any_io_executor blocking) {
  // No include-rule file is written, and no folder made, through a link
  // below the instance folder (a player's own shared folder, say): such a
  // file fails the sync before anything is deleted or fetched, and the link
  // and what lies behind it stay as they are. Links above are the player's
  // layout (the instance folder itself, instances/, the launcher folder).
  for (const auto& rule : includes) {
    for (const auto& object : rule.objects) {
      auto path = join_inside(instance_dir, object.path);
      if (!path) co_return shared::fail(path.error());
      if (auto link = link_on_the_way(instance_dir, *path)) {
        co_return shared::fail_text(fmt::format("Include rule file {} would be written through the symbolic link {}",
                                                debug_path(*path), debug_path(*link)));
      }
    }
    // The rule's completion marker too.
    if (auto refused = marker_through_link(instance_dir, rule); !refused) co_return shared::fail(refused.error());
  }
  // What a download of an object killed half-way left beside it
  // ("<object>.XXXXXXXX.tmp"), whatever the rule's flags: a rule that keeps
  // extra files, or whose path is the object itself, never lists it. Each
  // folder is listed once; nothing but those files goes.
  std::map<fs::path, std::set<std::string>> objects_by_folder;
  for (const auto& rule : includes) {
    for (const auto& object : rule.objects) {
      auto path = join_inside(instance_dir, object.path);
      if (!path) co_return shared::fail(path.error());
      const fs::path normal = path->lexically_normal();
      objects_by_folder[normal.parent_path()].insert(normal.filename().string());
    }
  }
  auto remove_leftovers = [&]() -> Result<void> {
    for (const auto& [folder, names] : objects_by_folder) {
      if (auto removed = shared::utils::remove_leftover_temp_files_in(folder, names); !removed) return removed;
    }
    return {};
  };
  if (auto removed = co_await shared::runtime::run_blocking(blocking, remove_leftovers); !removed) {
    co_return shared::fail(removed.error());
  }
  std::vector<CheckEntry> entries;
  std::set<fs::path> ignore;
  for (const auto& rule : includes) {
    auto rule_dir = join_inside(instance_dir, rule.path);
    if (!rule_dir) co_return shared::fail(rule_dir.error());
    std::set<fs::path> object_set;
    std::vector<CheckEntry> rule_entries;
    for (const auto& object : rule.objects) {
      auto path = join_inside(instance_dir, object.path);
      if (!path) co_return shared::fail(path.error());
      object_set.insert(path->lexically_normal());
      CheckEntry entry;
      entry.url = object.url;
      entry.remote_sha1 = object.sha1;
      entry.path = *path;
      rule_entries.push_back(std::move(entry));
    }
    if ((rule.overwrite && rule.delete_extra) || force_overwrite) {
      if (rule.is_instance_root()) {
        LOG.warn("Not deleting extra files of an include rule for the whole instance folder: {:?}", rule.path);
      } else {
        // A link at the rule's place or on the way to it is not listed
        // through: extra files are only ever deleted inside the instance
        // folder (the listing itself never follows a link below).
        const bool through_link = link_on_the_way(instance_dir, *rule_dir).has_value();
        if (through_link) {
          LOG.warn("Not deleting extra files of an include rule whose path passes through a symbolic link: {:?}",
                   rule.path);
        }
        std::vector<fs::path> listed;
        if (!through_link) {
          auto files = shared::files::get_files_ignore_paths(*rule_dir, ignore);
          if (!files) co_return shared::fail(files.error());
          listed = std::move(*files);
        }
        for (const auto& file : listed) {
          if (object_set.contains(file.lexically_normal())) continue;
          auto removed = co_await shared::files::remove_file_or_dir(blocking, file);
          if (!removed) co_return shared::fail(removed.error());
        }
      }
    }
    if (rule.overwrite || force_overwrite) {
      for (auto& e : rule_entries) entries.push_back(std::move(e));
    } else if (!(!rule.recursive && exists_following(*rule_dir) && exists_following(*rule_dir / MARKER))) {
      for (auto& e : rule_entries) {
        if (!exists_following(e.path)) entries.push_back(std::move(e));
      }
    }
    for (const auto& p : object_set) ignore.insert(p);
  }
  co_return entries;
}

asio::awaitable<Result<void>> mark_download_complete(const std::vector<Include>& includes, fs::path instance_dir,
                                                     asio::any_io_executor blocking) {
  for (const auto& rule : includes) {
    if (rule.overwrite || rule.recursive) continue;
    auto rule_dir = join_inside(instance_dir, rule.path);
    if (!rule_dir) co_return shared::fail(rule_dir.error());
    const fs::path marker = *rule_dir / MARKER;
    auto write = [&instance_dir, &rule, dir = *rule_dir, marker]() -> Result<void> {
      if (auto refused = marker_through_link(instance_dir, rule); !refused) return refused;
      std::error_code ec;
      if (!fs::is_directory(dir, ec)) return {};
      // A link put there meanwhile is not written through either.
      const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd < 0) return shared::fail(Error::system(errno, marker.string()));
      ::close(fd);
      return {};
    };
    auto written = co_await shared::runtime::run_blocking(blocking, write);
    if (!written) co_return written;
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> sync_instance(const CompleteVersionMetadata& metadata, fs::path launcher_dir,
                                            fs::path assets_dir,
                                            std::shared_ptr<const shared::progress::ProgressBar<lang::LangMessage>> progress,
                                            bool force_overwrite, SyncSettings settings) {
  auto blocking = settings.download.blocking;
  // 1. Directories.
  auto libraries_dir = shared::paths::get_libraries_dir(launcher_dir);
  if (!libraries_dir) co_return shared::fail(libraries_dir.error());
  auto natives_dir = shared::paths::get_natives_dir(launcher_dir, metadata.get_parent_id());
  if (!natives_dir) co_return shared::fail(natives_dir.error());
  auto instance_dir = shared::paths::get_instance_dir(launcher_dir, metadata.name);
  if (!instance_dir) co_return shared::fail(instance_dir.error());
  for (const auto* dir : {&*libraries_dir, &*natives_dir, &*instance_dir}) {
    auto made = shared::paths::created(*dir);
    if (!made) co_return shared::fail(made.error());
  }

  // 2. Client jar.
  auto client = metadata.get_client_download();
  if (!client) co_return shared::fail(client.error());
  auto client_path = shared::paths::get_client_jar_path(launcher_dir, metadata.get_id());
  if (!client_path) co_return shared::fail(client_path.error());
  std::vector<CheckEntry> checks;
  {
    CheckEntry entry;
    entry.url = client->url;
    entry.remote_sha1 = client->sha1;
    entry.path = *client_path;
    checks.push_back(std::move(entry));
  }

  // 3, 4. Libraries.
  std::vector<Library> libraries = metadata.get_libraries_with_overrides();
  const auto& extra = metadata.extra_metadata;
  if (extra) {
    for (const auto& library : extra->extra_forge_libs) libraries.push_back(library.clone());
  }
  auto library_entries = co_await get_libraries_entries(libraries, *libraries_dir, settings);
  if (!library_entries) co_return shared::fail(library_entries.error());
  for (auto& e : *library_entries) checks.push_back(std::move(e));

  // 5. Include rules.
  if (extra) {
    auto objects = co_await get_objects_entries(*instance_dir, extra->include, force_overwrite, blocking);
    if (!objects) co_return shared::fail(objects.error());
    for (auto& e : *objects) checks.push_back(std::move(e));
  }

  // 6. The agent.
  const bool microsoft = extra && extra->auth_backend && std::holds_alternative<MicrosoftAuthBackend>(*extra->auth_backend);
  if (!microsoft) {
    auto agent = shared::paths::parent_created(*libraries_dir / "authlib-injector.jar");
    if (!agent) co_return shared::fail(agent.error());
    CheckEntry entry;
    entry.url = settings.authlib_injector_url;
    entry.remote_sha1 = settings.authlib_injector_sha1;
    entry.path = *agent;
    checks.push_back(std::move(entry));
  }

  // 7. Asset index.
  auto index = metadata.get_asset_index();
  if (!index) co_return shared::fail(index.error());
  auto assets = co_await shared::version::asset_metadata::AssetsMetadata::read_or_download(*index, assets_dir,
                                                                                           settings.download);
  if (!assets) co_return shared::fail(assets.error());

  // 8. Asset objects.
  const std::string base = extra && extra->resources_url_base ? *extra->resources_url_base : settings.assets_base_url;
  // Each object's path is made as one text and read once (joining path
  // pieces parses the path anew each time).
  const std::string objects_dir = (assets_dir / "objects").native() + "/";
  checks.reserve(checks.size() + assets->objects.size());
  for (const auto& [name, object] : assets->objects) {
    const std::string& h = object.hash;
    if (!shared::version::asset_metadata::is_sha1_hex(h)) {
      co_return shared::fail_text(fmt::format("Invalid asset hash {:?} of {:?}", h, name));
    }
    const std::string_view h2 = std::string_view(h).substr(0, 2);
    CheckEntry entry;
    entry.url = fmt::format("{}/{}/{}", base, h2, h);
    entry.path = fs::path(fmt::format("{}{}/{}", objects_dir, h2, h));
    // Every download is checked against the name; a present object is
    // hashed only in a forced sync.
    entry.remote_sha1 = h;
    entry.verify_present = force_overwrite;
    checks.push_back(std::move(entry));
  }

  // The game's logger configuration, checked like a library.
  auto logger = logger_configuration_check(metadata, assets_dir);
  if (!logger) co_return shared::fail(std::move(logger.error()));
  if (*logger) {
    auto placed = shared::paths::parent_created(std::move((*logger)->path));
    if (!placed) co_return shared::fail(placed.error());
    (*logger)->path = std::move(*placed);
    checks.push_back(std::move(**logger));
  }

  // 9. Hashing.
  LOG.info("Got {} check download entries", checks.size());
  progress->set_message(lang::LangMessage::CheckingFiles{});
  shared::progress::ProgressSteps steps(progress);
  auto downloads = co_await shared::files::get_download_entries(blocking, std::move(checks), steps);
  if (!downloads) co_return shared::fail(downloads.error());

  // 10. Download in random order.
  {
    std::random_device entropy;
    std::array<std::uint32_t, 8> seed_words{};
    for (auto& w : seed_words) w = entropy();
    std::seed_seq seed(seed_words.begin(), seed_words.end());
    std::mt19937_64 generator(seed);
    std::shuffle(downloads->begin(), downloads->end(), generator);
  }
  LOG.info("Got {} download entries", downloads->size());
  if (shared::logs::enabled(LOG.name, shared::logs::Level::Debug)) {
    std::vector<std::string> paths;
    paths.reserve(downloads->size());
    for (const auto& d : *downloads) paths.push_back(d.path.string());
    LOG.debug("Paths to download: {}", fmt::format("{::?}", paths));
  }
  progress->set_message(lang::LangMessage::DownloadingFiles{});
  auto downloaded = co_await shared::adaptive_download::download_files(settings.download, std::move(*downloads), steps);
  if (!downloaded) co_return shared::fail(downloaded.error());

  // Objects of old indexes under their own names.
  auto named_dir = assets->named_objects_dir(assets_dir, index->id, *instance_dir);
  if (!named_dir) co_return shared::fail(named_dir.error());
  if (*named_dir) {
    const fs::path link_base = assets->map_to_resources ? *instance_dir : assets_dir;
    auto placed = co_await place_named_objects(*assets, assets_dir / "objects", link_base, **named_dir, blocking);
    if (!placed) co_return placed;
  }

  // 11. Natives.
  auto natives = libraries;
  auto extract = [&natives, libs = *libraries_dir, dir = *natives_dir]() { return extract_natives(natives, libs, dir); };
  auto extracted = co_await shared::runtime::run_blocking(blocking, extract);
  if (!extracted) co_return extracted;

  // 12. Markers.
  if (extra) {
    auto marked = co_await mark_download_complete(extra->include, *instance_dir, blocking);
    if (!marked) co_return marked;
  }
  co_return Result<void>{};
}

}  // namespace launcher::version::sync
