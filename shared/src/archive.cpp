#include "archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/system.hpp"
#include "utils/debug_text.hpp"

namespace shared::archive {

namespace fs = std::filesystem;

namespace {

struct WriteDeleter {
  void operator()(struct ::archive* a) const { archive_write_free(a); }
};

// The writer's own checks stay on; the names it gets are absolute paths
// below the target, so its check for absolute names is left out.
constexpr int WRITE_FLAGS = ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT;

std::string entry_name(struct archive_entry* entry) {
  const char* raw = archive_entry_pathname(entry);
  return raw ? raw : "";
}

Error unpack_error(Error cause, std::string_view name, const ExtractOptions& options, std::string_view detail) {
  return std::move(cause).context(
      fmt::format("Failed to unpack {} from {}: {}", utils::quoted(name), options.archive_name, detail));
}

// A refusal of the writer or a failure of the file system; an operating
// system failure keeps its error number.
Error write_error(struct ::archive* out, std::string_view name, const ExtractOptions& options) {
  const char* text = archive_error_string(out);
  const std::string detail = text ? text : "unknown error";
  const int number = archive_errno(out);
  Error cause = number > 0 && number != EILSEQ ? Error::system(number, name) : Error::text(detail);
  return unpack_error(std::move(cause), name, options, detail);
}

Error refusal(std::string_view name, const ExtractOptions& options, std::string_view detail) {
  return unpack_error(Error::text(std::string(detail)), name, options, detail);
}

Error read_error(struct ::archive* in, const ExtractOptions& options) {
  if (options.read_error) return options.read_error(in);
  const char* text = archive_error_string(in);
  return Error::text(fmt::format("Failed to read {}: {}", options.archive_name, text ? text : "unknown archive error"));
}

// The entry's place below the target as relative components ("a//./b/"
// gives "a/b"); none for the target itself; an error text for a name that
// is absolute or climbs with "..".
std::expected<std::optional<fs::path>, std::string_view> relative_place(std::string_view name) {
  if (name.starts_with('/')) return std::unexpected(std::string_view("Path is absolute"));
  fs::path place;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") return std::unexpected(std::string_view("Path contains '..'"));
    if (!part.empty() && part != ".") place /= std::string(part);
    start = end + 1;
  }
  if (place.empty()) return std::optional<fs::path>();
  return std::optional<fs::path>(std::move(place));
}

}  // namespace

Result<void> extract(struct ::archive* in, const fs::path& dir, const ExtractOptions& options) {
  std::error_code ec;
  // Without symbolic links in the target's own path, the writer's link check
  // (which walks every component from the root) concerns the archive's entries only.
  const fs::path root = fs::canonical(dir, ec);
  if (ec) return fail(Error::system(ec, dir.string()));
  std::unique_ptr<struct ::archive, WriteDeleter> out(archive_write_disk_new());
  if (!out) return fail_text("Failed to set up the archive writer");
  archive_write_disk_set_options(out.get(), WRITE_FLAGS | (options.restore_times ? ARCHIVE_EXTRACT_TIME : 0));

  std::uint64_t total = 0;  // bytes counted so far, never above options.max_bytes
  // What `durable` flushes: the files written, and every folder that got a
  // name (the target, the archive's folders, the parents of its entries).
  std::vector<fs::path> written_files;
  std::set<fs::path> folders{root};
  const auto too_big = [&options] {
    return fail_text(fmt::format("Refusing {}: its files hold more than {} bytes", options.archive_name,
                                 options.max_bytes));
  };
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && (r != ARCHIVE_WARN || options.warnings_fail)) return fail(read_error(in, options));
    const std::string name = entry_name(entry);
    const auto type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) || (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)) {
      return fail_text(fmt::format("Refusing {} in {}: only directories, files and symbolic links are unpacked",
                                   utils::quoted(name), options.archive_name));
    }
    if (archive_entry_sparse_count(entry) > 0) {
      return fail_text(fmt::format("Refusing {} in {}: sparse files are not unpacked", utils::quoted(name),
                                   options.archive_name));
    }
    auto place = relative_place(name);
    if (!place) return fail(refusal(name, options, place.error()));
    if (!*place) continue;  // the target itself keeps its own mode

    const mode_t perm = archive_entry_perm(entry) & 0777;
    archive_entry_set_perm(entry, type == AE_IFDIR ? (perm | 0700) : perm);
    // The writer extends a file to its recorded length: that length counts too.
    const std::uint64_t recorded = type == AE_IFREG && archive_entry_size_is_set(entry)
                                       ? static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0))
                                       : 0;
    if (recorded > options.max_bytes - total) return too_big();
    const std::string target = (root / **place).string();
    archive_entry_set_pathname(entry, target.c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) return fail(write_error(out.get(), name, options));
    if (type == AE_IFREG) {
      std::uint64_t written = 0;
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      int d = ARCHIVE_OK;
      while ((d = archive_read_data_block(in, &block, &size, &offset)) == ARCHIVE_OK) {
        // Data comes in one run from the start: a gap would be a hole.
        if (offset < 0 || static_cast<std::uint64_t>(offset) != written) {
          return fail(refusal(name, options, "the file has holes"));
        }
        if (size > options.max_bytes - total - written) return too_big();
        if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
          return fail(write_error(out.get(), name, options));
        }
        written += size;
      }
      if (d != ARCHIVE_EOF) return fail(read_error(in, options));
      total += std::max(written, recorded);
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return fail(write_error(out.get(), name, options));
    if (options.durable) {
      if (type == AE_IFREG) written_files.push_back(root / **place);
      if (type == AE_IFDIR) folders.insert(root / **place);
      for (fs::path parent = (root / **place).parent_path(); parent != root; parent = parent.parent_path()) {
        folders.insert(parent);
      }
    }
  }
  // Directory permissions (and times) are applied here, by the absolute paths above.
  if (archive_write_close(out.get()) != ARCHIVE_OK) return fail(write_error(out.get(), options.archive_name, options));
  // Files first, then the folders that name them.
  written_files.insert(written_files.end(), folders.begin(), folders.end());
  for (const auto& path : written_files) {
    if (auto r = platform::sync_to_disk(path); !r) {
      return fail(std::move(r.error()).context(fmt::format("Failed to write {} to disk", utils::quoted(path.string()))));
    }
  }
  return {};
}

Result<std::optional<std::string>> read_zip_entry(const fs::path& path, std::string_view name,
                                                  std::uint64_t max_bytes) {
  std::unique_ptr<struct ::archive, decltype(&archive_read_free)> reader(archive_read_new(), &archive_read_free);
  struct ::archive* in = reader.get();
  archive_read_support_format_zip(in);
  auto read_error = [&] {
    const char* text = archive_error_string(in);
    return Error::text(
        fmt::format("Failed to read {}: {}", utils::quoted(path.string()), text ? text : "unknown error"));
  };
  if (archive_read_open_filename(in, path.c_str(), 1 << 16) != ARCHIVE_OK) return fail(read_error());
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in, &entry);
    if (r == ARCHIVE_EOF) return std::optional<std::string>{};
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(read_error());
    if (entry_name(entry) != name) continue;
    std::string content;
    char buffer[1 << 16];
    for (;;) {
      const la_ssize_t n = archive_read_data(in, buffer, sizeof buffer);
      if (n < 0) return fail(read_error());
      if (n == 0) break;
      if (static_cast<std::uint64_t>(n) > max_bytes - content.size()) {
        return fail_text(fmt::format("{} in {} is larger than {} bytes", utils::quoted(name),
                                     utils::quoted(path.string()), max_bytes));
      }
      content.append(buffer, static_cast<std::size_t>(n));
    }
    return std::optional<std::string>(std::move(content));
  }
}

}  // namespace shared::archive
