// Which files must be fetched: SHA-1 checks of what is on disk, directory
// listings, and removal of a file or a whole directory.
//
// A check list describes files kept in line with a server; the files that
// are missing or differ become download entries for the adaptive downloader:
//   auto entries = co_await files::get_download_entries(blocking, std::move(checks), bar);
//
// Digests are the SHA-1 of a file's bytes as 40 lower-case hex digits.
// Files are read whole, in large pieces, on the runtime's blocking pool
// (`blocking`), with one file fewer at once than there are online processors
// (at least one), so hashing always leaves the pool a thread for other jobs.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "progress_steps.hpp"

namespace shared::files {

// A file to check.
struct CheckEntry {
  std::string url;                         // where the file is fetched from
  std::optional<std::string> remote_sha1;  // the digest it must have (lower-case hex), when known
  std::filesystem::path path;              // where it lives locally
  // False: a file present at `path` is taken as it is, unhashed; `remote_sha1`
  // then only checks the bytes of a download.
  bool verify_present = true;
  // Further digests the file may have instead of `remote_sha1` (a legacy
  // library lists several); empty for nearly every file.
  std::vector<std::string> other_sha1 = {};
  // The most bytes a download of it may bring (its documents say how large
  // it is, or it is a document of a known kind); none: no limit of its own.
  std::optional<std::uint64_t> max_bytes = {};

  bool operator==(const CheckEntry&) const = default;
  // Whether `digest` is `remote_sha1` or one of `other_sha1` (byte for byte).
  bool accepts(std::string_view digest) const;
};

// A file to fetch.
struct DownloadEntry {
  std::string url;
  std::filesystem::path path;  // the download target
  // The digest the fetched bytes must have, when known; the downloader
  // refuses a body that does not match it (compared without regard to case).
  std::optional<std::string> sha1;
  // Further digests the bytes may have instead of `sha1`; usually empty.
  std::vector<std::string> other_sha1 = {};
  // A longer body fails the download at once, untried again, and is read no
  // further (with the downloader's own `max_body_bytes`, the lower counts).
  std::optional<std::uint64_t> max_bytes = {};

  bool operator==(const DownloadEntry&) const = default;
};

enum class CheckDownloadError {
  HashMissing,  // a file turned up between the two passes of a check
};
std::string_view error_text(CheckDownloadError e);
// "Hash of file {path} is missing".
Error hash_missing_error(const std::filesystem::path& path);

// Incremental SHA-1 (OpenSSL EVP).
class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;
  void update(std::span<const unsigned char> bytes);
  // The digest of everything fed so far, as lower-case hex; the object is spent afterwards.
  std::string hex_digest();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// The digest of a file, read on the calling thread in large pieces. A failure
// to open or read is the file system's error, naming the path.
Result<std::string> sha1_of_file(const std::filesystem::path& path);

// `sha1_of_file` as one job on the blocking pool.
asio::awaitable<Result<std::string>> hash_file(asio::any_io_executor blocking, std::filesystem::path path);

// The digests of `paths`, in their order, or the first failure (the other
// files are then left). A few chains of blocking jobs (one fewer than the
// online processors, at least one) each hash one file per job and post the
// next job themselves, taking the next path without a hand-over to another
// executor; between two files the thread goes back to the pool, so jobs posted
// meanwhile run in their turn. Progress: `set_length` with the count, `inc(1)`
// per file, `finish` at the end (also on failure).
asio::awaitable<Result<std::vector<std::string>>> hash_files(asio::any_io_executor blocking,
                                                             std::vector<std::filesystem::path> paths,
                                                             progress::ProgressSteps progress);

// The entries of `checks` whose file is missing, is not a regular file, or
// whose digest is not one the entry accepts (byte for byte: an upper-case
// expected digest never matches). Existing files without an expected digest,
// or with `verify_present` false, are left alone. One entry per path (the last address of duplicates wins);
// the order is unspecified. The only progress calls are those of `hash_files`.
asio::awaitable<Result<std::vector<DownloadEntry>>> get_download_entries(asio::any_io_executor blocking,
                                                                         std::vector<CheckEntry> checks,
                                                                         progress::ProgressSteps progress);

// Every regular file at or below `path`, depth first in the order the file
// system lists entries. A symbolic link, at `path` or below it, is neither
// listed nor followed. A missing path gives an empty list;
// a directory that cannot be opened fails the listing; unreadable entries
// are skipped. Blocking.
Result<std::vector<std::filesystem::path>> get_files_in_dir(const std::filesystem::path& path);

// The same, leaving out every child path (the starting path joined with the
// relative names) that is in `ignore`, with all below it. `path` itself is
// never tested.
Result<std::vector<std::filesystem::path>> get_files_ignore_paths(const std::filesystem::path& path,
                                                                  const std::set<std::filesystem::path>& ignore);

// Removes whatever is at `path`: a directory with everything in it, or any
// other entry (a link there is removed itself, never what it points to, also
// when it points to nothing); nothing there is a success. Runs on the
// blocking pool.
asio::awaitable<Result<void>> remove_file_or_dir(asio::any_io_executor blocking, std::filesystem::path path);
// The same on the calling thread, for work already on the blocking pool.
Result<void> remove_file_or_dir_now(const std::filesystem::path& path);
// The same on the calling thread, one entry at a time, asking `stopped`
// before each: once it says so, what is left stays where it is and the
// result is false. Links are removed as links.
Result<bool> remove_file_or_dir_unless(const std::filesystem::path& path, const std::function<bool()>& stopped);

}  // namespace shared::files
