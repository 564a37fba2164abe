#include "files.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>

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

Sha1::Sha1() : context_(std::make_unique<Context>()) {
  context_->md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context_->md, EVP_sha1(), nullptr);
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

}  // namespace

Result<std::string> sha1_of_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(last_system_error(path.native()));
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // One buffer per blocking thread, reused from file to file.
  thread_local std::vector<unsigned char> buffer(READ_SIZE);
  Sha1 sha1;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_system_error(path.native()));
    }
    if (n == 0) break;
    sha1.update(std::span<const unsigned char>(buffer.data(), static_cast<std::size_t>(n)));
  }
  return sha1.hex_digest();
}

asio::awaitable<Result<std::string>> hash_file(asio::any_io_executor blocking, fs::path path) {
  auto job = [&path] { return sha1_of_file(path); };
  co_return co_await runtime::run_blocking(blocking, job);
}

namespace {

// The files of one `hash_files` call, hashed by a few chains of blocking jobs
// that each take the next file themselves: no thread hand-over per file.
struct HashRun {
  HashRun(std::vector<fs::path> p, progress::ProgressSteps s)
      : paths(std::move(p)), digests(paths.size()), progress(std::move(s)) {}

  // Blocking: hashes the next file; false when none is left or the run is over.
  bool hash_next() {
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex);
      if (over || next == paths.size()) return false;
      index = next++;
    }
    auto digest = sha1_of_file(paths[index]);
    std::lock_guard lock(mutex);
    if (over) return false;
    if (!digest) {
      over = true;
      failure.emplace(std::move(digest.error()));
      return false;
    }
    digests[index] = std::move(*digest);
    progress.inc(1);
    return true;
  }

  const std::vector<fs::path> paths;
  std::mutex mutex;  // guards what follows
  std::size_t next = 0;
  std::vector<std::string> digests;
  std::optional<Error> failure;
  bool over = false;  // a failure was seen or the caller left: no more files, no more progress calls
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

// One chain: a job on the blocking pool hashes one file and posts the next
// job, which queues behind whatever was posted meanwhile; the last job
// resumes the caller on its own executor.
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
        if (run->hash_next()) {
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

}  // namespace

asio::awaitable<Result<std::vector<std::string>>> hash_files(asio::any_io_executor blocking, std::vector<fs::path> paths,
                                                             progress::ProgressSteps progress) {
  progress.set_length(paths.size());
  // One processor's worth of the blocking pool stays free for other jobs.
  const std::size_t processors = runtime::online_processors();
  const std::size_t workers_wanted = std::min(processors > 1 ? processors - 1 : 1, paths.size());
  auto run = std::make_shared<HashRun>(std::move(paths), progress);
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
  co_return std::move(run->digests);
}

namespace {

bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

asio::awaitable<Result<std::vector<DownloadEntry>>> get_download_entries(asio::any_io_executor blocking,
                                                                         std::vector<CheckEntry> checks,
                                                                         progress::ProgressSteps progress) {
  std::vector<fs::path> to_hash;
  for (const auto& check : checks) {
    if (check.remote_sha1 && check.verify_present && is_regular(check.path)) to_hash.push_back(check.path);
  }
  auto digests = co_await hash_files(blocking, to_hash, std::move(progress));
  if (!digests) co_return fail(std::move(digests.error()));

  // std::map compares paths component by component.
  std::map<fs::path, std::string> digest_of;
  for (std::size_t i = 0; i < to_hash.size(); ++i) digest_of.emplace(std::move(to_hash[i]), std::move((*digests)[i]));

  std::map<fs::path, DownloadEntry> downloads;
  auto insert = [&downloads](CheckEntry& check) {
    DownloadEntry entry;
    entry.url = std::move(check.url);
    entry.path = check.path;
    entry.sha1 = std::move(check.remote_sha1);
    downloads.insert_or_assign(std::move(check.path), std::move(entry));
  };
  for (auto& check : checks) {
    if (!is_regular(check.path)) {
      insert(check);
      continue;
    }
    if (!check.remote_sha1 || !check.verify_present) continue;
    auto found = digest_of.find(check.path);
    if (found == digest_of.end()) co_return fail(hash_missing_error(check.path));
    if (found->second != *check.remote_sha1) insert(check);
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

asio::awaitable<Result<void>> remove_file_or_dir(asio::any_io_executor blocking, fs::path path) {
  auto job = [&path] { return remove_file_or_dir_now(path); };
  co_return co_await runtime::run_blocking(blocking, job);
}

}  // namespace shared::files
