// A lock file and a Unix-domain socket, for programs of one user that must
// find each other: the one that holds the lock listens, the others ask it.
//
//   auto lock = platform::FileLock::try_lock(dir / "x.lock");   // none: held by another
//   auto listener = platform::LocalListener::open(dir / "x.sock");
//   auto client = listener->accept(limit);        // a connection of this user, or none
//   auto answer = platform::local_request(dir / "x.sock", "show\n", limit);
//
// The socket file is made with mode 0600, so only its owner (and root) can
// connect, and each side checks that the other runs as the same user.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace shared::platform {

// Descriptors a program was started with so that it takes them over (the
// lock and the socket of the program that started it, which thus never let
// go of them), by number. Each is adopted at most once, only where it is
// what the adopter would open itself; the rest are closed with the set.
class InheritedDescriptors {
 public:
  InheritedDescriptors() = default;
  // From the text "3,4,5"; numbers below 3 and anything that is not a
  // number are ignored.
  static InheritedDescriptors parse(std::string_view text);
  // The text `parse` reads for descriptors 3, 4, ... `count` - 1 + 3.
  static std::string text_for(std::size_t count);
  InheritedDescriptors(InheritedDescriptors&& o) noexcept;
  InheritedDescriptors& operator=(InheritedDescriptors&& o) noexcept;
  InheritedDescriptors(const InheritedDescriptors&) = delete;
  InheritedDescriptors& operator=(const InheritedDescriptors&) = delete;
  ~InheritedDescriptors();

  // Taken out of the set (close-on-exec set again): the descriptor that is
  // the regular file at `path` (same device and inode); -1 when none.
  int take_file(const std::filesystem::path& path);
  // The listening Unix-domain socket bound to `path`; -1 when none.
  int take_listener(const std::filesystem::path& path);
  bool empty() const { return fds_.empty(); }

 private:
  std::vector<int> fds_;
};

// An exclusive advisory lock (flock) on a file, made when missing (no
// symbolic link followed); held until the object is destroyed or released.
// A file it makes is 0644 whatever the umask, and, made by root in a folder
// another user owns, belongs to that user: every user of the folder can
// open it. A file this user can read but not write is locked through a
// read-only descriptor (flock needs no write access).
class FileLock {
 public:
  // None when another open file holds the lock (in this process or another).
  // A descriptor of `inherited` that is this file, and holds the lock
  // already (shared with the program that started this one), is adopted.
  static Result<std::optional<FileLock>> try_lock(const std::filesystem::path& file,
                                                  InheritedDescriptors* inherited = nullptr);
  // The same for a file that is only looked at, never made (a full or
  // read-only disk): the error ENOENT when nothing is there.
  static Result<std::optional<FileLock>> try_lock_existing(const std::filesystem::path& file);
  // A shared lock on the file (made when missing, as for `try_lock`),
  // waiting while an exclusive one is held.
  static Result<FileLock> lock_shared(const std::filesystem::path& file);
  // Turns the exclusive lock held into a shared one.
  Result<void> share();
  FileLock(FileLock&& o) noexcept;
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();
  void release();
  // The open descriptor (to hand the lock to a program started next); -1 once released.
  int fd() const { return fd_; }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  // An exclusive lock on `fd` without waiting: none when another holds it.
  // The descriptor is closed unless it becomes the lock.
  static Result<std::optional<FileLock>> lock_exclusive_now(int fd, const std::filesystem::path& file);
  int fd_ = -1;
};

// One accepted connection; closed when destroyed.
class LocalConnection {
 public:
  LocalConnection(LocalConnection&& o) noexcept;
  LocalConnection& operator=(LocalConnection&& o) noexcept;
  LocalConnection(const LocalConnection&) = delete;
  LocalConnection& operator=(const LocalConnection&) = delete;
  ~LocalConnection();
  // At most `max_bytes` bytes, up to and with the first line feed, waiting at
  // most `limit` in all; fails on a time-out or an error.
  Result<std::string> read_line(std::size_t max_bytes, std::chrono::milliseconds limit);
  Result<void> write(std::string_view bytes);

 private:
  friend class LocalListener;
  explicit LocalConnection(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A listening Unix-domain socket at a path; the socket file goes with it.
class LocalListener {
 public:
  // Replaces whatever socket file is at `path` (the caller holds the lock
  // that makes it the only listener). Fails for a path too long for a socket.
  // A socket of `inherited` listening at `path` is adopted as it is.
  static Result<LocalListener> open(const std::filesystem::path& path, InheritedDescriptors* inherited = nullptr);
  LocalListener(LocalListener&& o) noexcept;
  LocalListener& operator=(LocalListener&& o) noexcept;
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;
  ~LocalListener();
  // The next connection from a process of this user, waiting at most
  // `limit`; none when the limit passed, or `stop` was called. Connections of
  // other users are closed at once.
  Result<std::optional<LocalConnection>> accept(std::chrono::milliseconds limit);
  // Ends a wait in `accept` from any thread; later calls return none at once.
  void stop();
  // Undoes `stop`: later calls wait again. Call while nobody waits in `accept`.
  void restart();
  // The listening socket (to hand it to a program started next).
  int fd() const { return fd_; }

 private:
  LocalListener(int fd, int wake_read, int wake_write, std::filesystem::path path)
      : fd_(fd), wake_read_(wake_read), wake_write_(wake_write), path_(std::move(path)) {}
  void close_all();
  int fd_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::filesystem::path path_;
};

// Connects to the socket at `path` (its listener must run as this user),
// sends `message` and reads the answer's first line, all within `limit`.
Result<std::string> local_request(const std::filesystem::path& path, std::string_view message,
                                  std::chrono::milliseconds limit);

}  // namespace shared::platform
