// Unpacking an archive below a directory, for every archive the program
// unpacks (Java runtimes, update bundles).
//
//   std::unique_ptr<struct archive, ...> in(archive_read_new());
//   archive_read_support_format_tar(in.get());  // and a filter, then archive_read_open_...
//   auto unpacked = archive::extract(in.get(), dir, {.max_bytes = 2 * archive::GiB, .archive_name = "the Java archive"});
//
// The caller opens the reader; `extract` reads every entry and writes it with
// libarchive's disk writer at an absolute path below `dir` (made free of
// symbolic links first), with the writer's secure checks on. It never changes
// the working directory. Rules:
// - only directories, regular files and symbolic links are unpacked; hard
//   links, devices, fifos and sparse files fail the whole unpacking;
// - a name that is absolute or holds a ".." component fails it, and nothing
//   is written through a symbolic link;
// - an entry that names `dir` itself ("./", ".") is skipped;
// - permission bits are kept up to 0777, and directories always keep the
//   owner's read, write and search bits;
// - with `durable`, what was written is on disk when it returns;
// - the bytes written from one archive are counted as they are written (a
//   file's recorded length counts when it is larger) and may not pass
//   `max_bytes`.
// Blocking.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

struct archive;

namespace shared::archive {

inline constexpr std::uint64_t GiB = std::uint64_t{1} << 30;

struct ExtractOptions {
  std::uint64_t max_bytes = 0;   // the most bytes the files of one archive may hold
  std::string archive_name;      // how errors name the archive: "the Java archive"
  bool restore_times = false;    // apply the recorded modification times
  bool warnings_fail = false;    // a warning while reading an entry's header fails the unpacking
  // Every file and folder written, and `dir` itself, is flushed to disk
  // before `extract` returns (a program that will run after a power cut).
  bool durable = false;
  // The error of a failed read of `reader`; by default "Failed to read <archive name>: <reader's text>".
  std::function<Error(struct ::archive* reader)> read_error;
};

Result<void> extract(struct ::archive* reader, const std::filesystem::path& dir, const ExtractOptions& options);

// The content of the entry named exactly `name` in the zip archive at
// `path` (a jar), read without unpacking anything; none when the archive has
// no such entry. An archive that cannot be read, or an entry larger than
// `max_bytes`, is an error naming the archive. Blocking.
Result<std::optional<std::string>> read_zip_entry(const std::filesystem::path& path, std::string_view name,
                                                  std::uint64_t max_bytes);

}  // namespace shared::archive
