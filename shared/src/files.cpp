#include "files.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "progress.hpp"
#include "progress_tasks.hpp"
#include "runtime/runtime.hpp"

namespace shared::files {

namespace fs = std::filesystem;

std::string_view error_text(CheckDownloadError e) {
  switch (e) {
    case CheckDownloadError::HashMissing:
      return "Hash of file is missing";
  }
  return "Unknown file check error";
}

Error hash_missing_error(const fs::path& path) {
  return Error::module(CheckDownloadError::HashMissing, fmt::format("Hash of file {} is missing", path.string()));
}

// ---- SHA-1 ----

struct Sha1::Context {
  EVP_MD_CTX* md = nullptr;
};

namespace {

// The SHA-1 implementation, looked up once: handing EVP_sha1() to each new
// digest makes OpenSSL look it up again every time, under a lock all
// hashing threads share.
const EVP_MD* sha1_algorithm() {
  static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return fetched != nullptr ? fetched : EVP_sha1();
}

}  // namespace

Sha1::Sha1() : context_(std::make_unique<Context>()) {
  context_->md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context_->md, sha1_algorithm(), nullptr);
}

Sha1::~Sha1() { EVP_MD_CTX_free(context_->md); }

void Sha1::update(std::span<const unsigned char> bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(context_->md, bytes.data(), bytes.size());
}

std::string Sha1::hex_digest() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_->md, digest.data(), &length);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(HEX[digest[i] >> 4]);
    out.push_back(HEX[digest[i] & 0x0f]);
  }
  return out;
}

namespace {

constexpr std::size_t READ_SIZE = std::size_t{256} << 10;

// How long one job of a hashing chain goes on before it lets jobs posted
// meanwhile have their turn.
constexpr std::chrono::microseconds JOB_SLICE{1000};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The digest of the file at `path` (a path in the system's form).
Result<std::string> sha1_of_native(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(last_system_error(path));
  // One buffer per blocking thread, reused from file to file.
  thread_local std::vector<unsigned char> buffer(READ_SIZE);
  Sha1 sha1;
  bool advised = false;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_system_error(path));
    }
    if (n == 0) break;
    sha1.update(std::span<const unsigned char>(buffer.data(), static_cast<std::size_t>(n)));
    // A file longer than one read is read on ahead; most are not.
    if (!advised && static_cast<std::size_t>(n) == buffer.size()) {
      ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
      advised = true;
    }
  }
  return sha1.hex_digest();
}

}  // namespace

Result<std::string> sha1_of_file(const fs::path& path) { return sha1_of_native(path.native()); }

asio::awaitable<Result<std::string>> hash_file(asio::any_io_executor blocking, fs::path path) {
  auto job = [&path] { return sha1_of_file(path); };
  co_return co_await runtime::run_blocking(blocking, job);
}

namespace {

// What a run finds out about one path.
enum class Probe {
  Hash,          // its digest (a failure to read it ends the run)
  RegularOrNot,  // whether a regular file is there (following links)
};

// What a run found at one path: the digest (Hash); an empty text when a
// regular file is there, none when not (RegularOrNot).
using Found = std::optional<std::string>;

// Blocking: `probe` of `path`.
Result<Found> look_at(const std::string& path, Probe probe) {
  if (probe == Probe::Hash) return sha1_of_native(path);
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return Found{};
  return Found{std::string()};
}

// The paths of one run, looked at by a few chains of blocking jobs that each
// take the next path themselves: no thread hand-over per file. The paths are
// kept in the system's form, a single text each.
struct HashRun {
  HashRun(std::vector<std::string> p, Probe pr, progress::ProgressSteps s)
      : paths(std::move(p)), probe(pr), found(paths.size()), progress(std::move(s)) {}

  // Blocking: looks at the next path; false when none is left or the run is over.
  bool hash_next() {
    if (over.load(std::memory_order_relaxed)) return false;
    const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
    if (index >= paths.size()) return false;
    auto result = look_at(paths[index], probe);
    if (!result) {
      std::lock_guard lock(mutex);
      if (!over) failure.emplace(std::move(result.error()));
      over = true;
      return false;
    }
    found[index] = std::move(*result);  // each slot is written by one chain only
    if (probe != Probe::Hash) return true;  // a run without progress calls takes no lock per path
    std::lock_guard lock(mutex);
    if (over) return false;
    progress.inc(1);
    return true;
  }

  const std::vector<std::string> paths;
  const Probe probe;
  std::atomic<std::size_t> next{0};
  std::vector<Found> found;
  std::mutex mutex;  // guards the failure, the end of the run and the progress calls
  std::optional<Error> failure;
  // A failure was seen or the caller left: no more files, no more progress calls.
  std::atomic<bool> over{false};
  progress::ProgressSteps progress;
};

// Ends the run when `hash_files` returns or is dropped.
struct EndHashRun {
  std::shared_ptr<HashRun> run;
  ~EndHashRun() {
    std::lock_guard lock(run->mutex);
    run->over = true;
  }
};

// One chain: a job on the blocking pool looks at paths for up to a slice of
// time (one large file, or many small ones) and posts the next job, which
// queues behind whatever was posted meanwhile; the last job resumes the
// caller on its own executor.
asio::awaitable<bool> hash_worker(asio::any_io_executor blocking, std::shared_ptr<HashRun> run) {
  auto initiate = [&blocking, &run](auto handler) {
    using Handler = decltype(handler);
    using WorkGuard = decltype(asio::make_work_guard(asio::get_associated_executor(std::declval<Handler&>())));
    struct Job {
      asio::any_io_executor pool;
      std::shared_ptr<HashRun> run;
      Handler handler;
      WorkGuard work;
      void operator()() {
        const auto start = std::chrono::steady_clock::now();
        while (run->hash_next()) {
          if (std::chrono::steady_clock::now() - start < JOB_SLICE) continue;
          auto pool_copy = pool;
          asio::post(pool_copy, std::move(*this));
          return;
        }
        auto resume = [handler = std::move(handler)]() mutable { std::move(handler)(); };
        asio::dispatch(work.get_executor(), std::move(resume));
      }
    };
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(blocking, Job{blocking, run, std::move(handler), std::move(work)});
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiate, asio::use_awaitable);
  co_return true;
}

std::vector<std::string> native_paths(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(p.native());
  return out;
}

// What `probe` finds at each of `paths`, or the first failure. Progress:
// `set_length` with the count, `inc(1)` per path, `finish` (also on failure).
asio::awaitable<Result<std::vector<Found>>> look_at_files(asio::any_io_executor blocking, std::vector<std::string> paths,
                                                          Probe probe, progress::ProgressSteps progress) {
  progress.set_length(paths.size());
  // One processor's worth of the blocking pool stays free for other jobs.
  const std::size_t processors = runtime::online_processors();
  const std::size_t workers_wanted = std::min(processors > 1 ? processors - 1 : 1, paths.size());
  auto run = std::make_shared<HashRun>(std::move(paths), probe, progress);
  EndHashRun end_run{run};
  progress::TaskSet<bool> workers(co_await asio::this_coro::executor);
  for (std::size_t i = 0; i < workers_wanted; ++i) workers.spawn(hash_worker(blocking, run));
  while (!workers.empty()) {
    co_await workers.next();
    std::lock_guard lock(run->mutex);
    if (run->failure) {
      progress.finish();
      co_return fail(std::move(*run->failure));
    }
  }
  progress.finish();
  co_return std::move(run->found);
}

}  // namespace

asio::awaitable<Result<std::vector<std::string>>> hash_files(asio::any_io_executor blocking, std::vector<fs::path> paths,
                                                             progress::ProgressSteps progress) {
  const std::size_t count = paths.size();
  auto found = co_await look_at_files(std::move(blocking), native_paths(paths), Probe::Hash, std::move(progress));
  if (!found) co_return fail(std::move(found.error()));
  std::vector<std::string> digests;
  digests.reserve(count);
  for (Found& f : *found) digests.push_back(std::move(*f));
  co_return digests;
}

namespace {

// Whether a regular file is at the path of each check (following links),
// looked at in parallel by the chains of `hash_files`, without progress calls.
asio::awaitable<Result<std::vector<bool>>> regular_files(asio::any_io_executor blocking,
                                                         const std::vector<CheckEntry>& checks) {
  const std::size_t count = checks.size();
  std::vector<std::string> paths;
  paths.reserve(count);
  for (const auto& check : checks) paths.push_back(check.path.native());
  progress::ProgressSteps quiet(std::make_shared<progress::NoProgressBar<std::string>>());
  auto found = co_await look_at_files(std::move(blocking), std::move(paths), Probe::RegularOrNot, quiet);
  if (!found) co_return fail(std::move(found.error()));
  std::vector<bool> regular(count);
  for (std::size_t i = 0; i < count; ++i) regular[i] = (*found)[i].has_value();
  co_return regular;
}

struct PathHash {
  std::size_t operator()(const fs::path& p) const noexcept { return fs::hash_value(p); }
};

}  // namespace

bool CheckEntry::accepts(std::string_view digest) const {
  if (remote_sha1 && *remote_sha1 == digest) return true;
  return std::find(other_sha1.begin(), other_sha1.end(), digest) != other_sha1.end();
}

asio::awaitable<Result<std::vector<DownloadEntry>>> get_download_entries(asio::any_io_executor blocking,
                                                                         std::vector<CheckEntry> checks,
                                                                         progress::ProgressSteps progress) {
  // Each pass looks at every path in parallel on the blocking pool.
  auto regular_before = co_await regular_files(blocking, checks);
  if (!regular_before) co_return fail(std::move(regular_before.error()));
  std::vector<fs::path> to_hash;
  for (std::size_t i = 0; i < checks.size(); ++i) {
    const auto& check = checks[i];
    if (check.remote_sha1 && check.verify_present && (*regular_before)[i]) to_hash.push_back(check.path);
  }
  auto digests = co_await hash_files(blocking, to_hash, std::move(progress));
  if (!digests) co_return fail(std::move(digests.error()));

  // Paths compare (and hash) component by component.
  std::unordered_map<fs::path, std::string, PathHash> digest_of;
  digest_of.reserve(to_hash.size());
  for (std::size_t i = 0; i < to_hash.size(); ++i) digest_of.emplace(std::move(to_hash[i]), std::move((*digests)[i]));

  auto regular_now = co_await regular_files(blocking, checks);
  if (!regular_now) co_return fail(std::move(regular_now.error()));
  std::map<fs::path, DownloadEntry> downloads;
  auto insert = [&downloads](CheckEntry& check) {
    DownloadEntry entry;
    entry.url = std::move(check.url);
    entry.path = check.path;
    entry.sha1 = std::move(check.remote_sha1);
    entry.other_sha1 = std::move(check.other_sha1);
    entry.max_bytes = check.max_bytes;
    downloads.insert_or_assign(std::move(check.path), std::move(entry));
  };
  for (std::size_t i = 0; i < checks.size(); ++i) {
    CheckEntry& check = checks[i];
    if (!(*regular_now)[i]) {
      insert(check);
      continue;
    }
    if (!check.remote_sha1 || !check.verify_present) continue;
    auto found = digest_of.find(check.path);
    if (found == digest_of.end()) co_return fail(hash_missing_error(check.path));
    if (!check.accepts(found->second)) insert(check);
  }

  std::vector<DownloadEntry> result;
  result.reserve(downloads.size());
  for (auto& [path, entry] : downloads) result.push_back(std::move(entry));
  co_return result;
}

// ---- listings ----

namespace {

Result<void> walk(const fs::path& path, const std::set<fs::path>* ignore, std::vector<fs::path>& out) {
  std::error_code ec;
  // Never through a link: one to a folder outside would list what is there.
  const auto status = fs::symlink_status(path, ec);
  if (fs::is_regular_file(status)) {
    out.push_back(path);
    return {};
  }
  if (!fs::is_directory(status)) return {};
  fs::directory_iterator it(path, ec);
  if (ec) return fail(Error::system(ec, path.native()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    fs::path child = path / it->path().filename();
    if (ignore && ignore->contains(child)) continue;
    auto r = walk(child, ignore, out);
    if (!r) return r;
  }
  return {};
}

}  // namespace

Result<std::vector<fs::path>> get_files_in_dir(const fs::path& path) {
  std::vector<fs::path> out;
  auto r = walk(path, nullptr, out);
  if (!r) return fail(std::move(r.error()));
  return out;
}

Result<std::vector<fs::path>> get_files_ignore_paths(const fs::path& path, const std::set<fs::path>& ignore) {
  std::vector<fs::path> out;
  auto r = walk(path, ignore.empty() ? nullptr : &ignore, out);
  if (!r) return fail(std::move(r.error()));
  return out;
}

// ---- removal ----

Result<void> remove_file_or_dir_now(const fs::path& path) {
  std::error_code ec;
  // The entry itself, not what a link there points to: a link (to a
  // directory, a file or nothing) is removed as a link.
  const auto status = fs::symlink_status(path, ec);
  if (status.type() == fs::file_type::not_found) return {};
  if (ec) return fail(Error::system(ec, path.native()));
  if (fs::is_directory(status)) {
    fs::remove_all(path, ec);  // never follows the links inside
  } else {
    fs::remove(path, ec);
  }
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(Error::system(ec, path.native()));
  return {};
}

Result<bool> remove_file_or_dir_unless(const fs::path& path, const std::function<bool()>& stopped) {
  if (stopped()) return false;
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (status.type() == fs::file_type::not_found) return true;
  if (ec) return fail(Error::system(ec, path.native()));
  if (fs::is_directory(status)) {
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(Error::system(ec, path.native()));
    for (const auto& entry : entries) {
      auto removed = remove_file_or_dir_unless(entry, stopped);
      if (!removed || !*removed) return removed;
    }
  }
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(Error::system(ec, path.native()));
  return true;
}

asio::awaitable<Result<void>> remove_file_or_dir(asio::any_io_executor blocking, fs::path path) {
  auto job = [&path] { return remove_file_or_dir_now(path); };
  co_return co_await runtime::run_blocking(blocking, job);
}

}  // namespace shared::files
