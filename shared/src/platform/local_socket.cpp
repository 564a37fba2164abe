/*
 * Provides file locks and a local stream socket that one run of a program can hand to the next.
 * InheritedDescriptors collects the descriptors received at start; FileLock::try_lock and
 * LocalListener::open look there first and make their own only when none matches. On the serving
 * side LocalListener::accept yields a LocalConnection, while local_request is the client: connect,
 * send, read one line. Each owning type uses -1 for "no descriptor", so moved-from objects close
 * nothing. Time limits become a deadline once, at the entry point, so retries never extend them.
 */
#include "platform/local_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <utility>

namespace shared::platform {

namespace {

// Resets `fd` to -1, so a second call or a later destructor does nothing.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Result<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The equal case is refused too, to leave room for the final NUL: with the 108 bytes Linux has,
  // 107 is the longest path. An empty path would not name a file at all.
  if (text.empty() || text.size() >= sizeof(address.sun_path)) {
    return fail(Error::system(ENAMETOOLONG, text).context("The path is too long for a local socket"));
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Whether the process at the other end of `fd` runs as this user.
bool same_user(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  // When the peer cannot be determined it counts as another user.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
  return peer.uid == ::geteuid();
}

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Never negative, because poll takes a negative time-out as "wait forever".
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until `fd` is ready for `events` before `deadline`: false on a time-out.
Result<bool> wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, remaining_ms(deadline));
    // After a signal the loop computes the remaining time afresh, so interruptions do not lengthen
    // the wait.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_system_error());
    // A hang-up or socket error counts as ready as well; the caller's next call on `fd` then
    // reports it.
    return n > 0;
  }
}

// Reads one byte at a time so that nothing after the newline is taken from the socket. The newline
// stays in the result; a line cut short by `max_bytes` or by the peer closing comes back without
// it. With a maximum of 4, "hello\n" gives "hell" and "o\n" is left for the next read. A time-out
// fails and drops what had arrived.
Result<std::string> read_line_from(int fd, std::size_t max_bytes, Clock::time_point deadline) {
  std::string line;
  while (line.size() < max_bytes && (line.empty() || line.back() != '\n')) {
    auto ready = wait_for(fd, POLLIN, deadline);
    if (!ready) return fail(std::move(ready.error()));
    if (!*ready) return fail(Error::system(ETIMEDOUT).context("No answer on the local socket in time"));
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_system_error());
    if (n == 0) break;
    line.push_back(c);
  }
  return line;
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL a peer that has closed would raise SIGPIPE, which ends the process by
    // default; this way it is an ordinary error. A short send just continues with the rest.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_system_error());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

// ---- InheritedDescriptors ----

InheritedDescriptors InheritedDescriptors::parse(std::string_view text) {
  InheritedDescriptors set;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    int fd = 0;
    const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), fd);
    // Accepts only a whole number that is open in this process, is not a standard stream (0 to 2)
    // and is not in the set yet, since a duplicate would be closed twice. With 3 and 4 open,
    // "3,x,3,4" gives 3 and 4; other items are skipped without an error.
    if (ec == std::errc() && end == item.data() + item.size() && fd >= 3 && ::fcntl(fd, F_GETFD) >= 0 &&
        std::find(set.fds_.begin(), set.fds_.end(), fd) == set.fds_.end()) {
      set.fds_.push_back(fd);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return set;
}

// A count of 3 gives "3,4,5", and 0 gives the empty text, which parse reads as no descriptors. The
// numbers are right only if the started program receives its descriptors consecutively from 3.
std::string InheritedDescriptors::text_for(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += std::to_string(3 + i);
  }
  return text;
}

InheritedDescriptors::InheritedDescriptors(InheritedDescriptors&& o) noexcept : fds_(std::exchange(o.fds_, {})) {}
InheritedDescriptors& InheritedDescriptors::operator=(InheritedDescriptors&& o) noexcept {
  if (this != &o) {
    // The descriptors held so far are closed before the new ones replace them.
    for (int& fd : fds_) close_fd(fd);
    fds_ = std::exchange(o.fds_, {});
  }
  return *this;
}
InheritedDescriptors::~InheritedDescriptors() {
  for (int& fd : fds_) close_fd(fd);
}

// Finds the descriptor that is open on the file now at `path`, comparing device and inode since a
// descriptor carries no name. lstat does not follow a link, so a link at `path` matches nothing.
// If the file was deleted and made anew, the old descriptor no longer matches.
int InheritedDescriptors::take_file(const std::filesystem::path& path) {
  struct stat target {};
  if (::lstat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) return -1;
  for (auto it = fds_.begin(); it != fds_.end(); ++it) {
    struct stat st {};
    if (::fstat(*it, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == target.st_dev && st.st_ino == target.st_ino) {
      const int fd = *it;
      // Out of the set, so its destructor leaves the descriptor open; the caller owns it from
      // here. Close-on-exec keeps it from leaking into programs started later.
      fds_.erase(it);
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      return fd;
    }
  }
  return -1;
}

// Finds a listening local socket bound to exactly this path text; the same place spelled
// differently does not match. Ownership passes to the caller as in take_file.
int InheritedDescriptors::take_listener(const std::filesystem::path& path) {
  for (auto it = fds_.begin(); it != fds_.end(); ++it) {
    sockaddr_un bound{};
    socklen_t length = sizeof bound;
    int listening = 0;
    socklen_t flag_length = sizeof listening;
    if (::getsockname(*it, reinterpret_cast<sockaddr*>(&bound), &length) != 0 || bound.sun_family != AF_UNIX ||
        ::getsockopt(*it, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_length) != 0 || !listening) {
      continue;
    }
    // The kernel reports how much of the address is filled in, and the name need not end in a NUL,
    // so both limits apply. An unbound socket has no name bytes and gives an empty name.
    const std::size_t name_length = length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
    const std::string name(bound.sun_path, ::strnlen(bound.sun_path, name_length));
    if (name != path.native()) continue;
    const int fd = *it;
    fds_.erase(it);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
  }
  return -1;
}

// ---- FileLock ----

namespace {

// Opens the lock file for writing, making it when missing (no link
// followed). A file made here holds no data and can be opened by any later
// start of any user of the folder, whatever this process's umask; made by
// root in a folder another user owns, it is that user's, as the folder is.
int open_lock_file(const std::filesystem::path& file) {
  for (;;) {
    // O_EXCL tells a file made here from one already there: only a new file gets its owner and
    // mode set below.
    const int made = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (made >= 0) {
      struct stat folder {};
      if (::geteuid() == 0 && ::stat(file.parent_path().c_str(), &folder) == 0 && folder.st_uid != 0) {
        (void)::fchown(made, folder.st_uid, folder.st_gid);
      }
      // A file system without modes refuses this; the lock holds all the same.
      (void)::fchmod(made, 0644);
      return made;
    }
    if (errno != EEXIST) return -1;
    const int existing = ::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (existing >= 0 || errno != ENOENT) return existing;
    // Removed between the two: made afresh.
  }
}

// A lock file of this user that an earlier build left narrower than 0644
// (it made them as the umask let it, 0600 under 077) is widened on the
// descriptor taken, so the folder's other users can open it again. Another
// user's file, root's too, stays as it is.
void widen_own_lock_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 0644) == 0644) return;
  // A file system without modes refuses this; the lock holds all the same.
  (void)::fchmod(fd, (st.st_mode & 07777) | 0644);
}

// The lock file, made as open_lock_file makes it, or opened read-only where
// this user may only read it (one a run as root left, a read-only disk): a
// flock needs no write access.
int open_or_read_lock_file(const std::filesystem::path& file) {
  int fd = open_lock_file(file);
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
    // The second open overwrites errno, and the first reason is the useful one when there is no
    // file to read.
    const int write_error = errno;
    fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) errno = write_error;  // nothing there to read: it could not be made
  }
  // Changing the mode needs ownership, not write access, so this also works on a descriptor opened
  // read-only.
  if (fd >= 0) widen_own_lock_file(fd);
  return fd;
}

}  // namespace

// Takes over `fd`: it ends up in the returned lock or is closed. An empty optional means someone
// else holds the lock; an error means the lock could not be tried.
Result<std::optional<FileLock>> FileLock::lock_exclusive_now(int fd, const std::filesystem::path& file) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close may change errno.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::optional<FileLock>{};
    return fail(Error::system(err, file.string()));
  }
  return std::optional<FileLock>(FileLock(fd));
}

Result<std::optional<FileLock>> FileLock::try_lock(const std::filesystem::path& file, InheritedDescriptors* inherited) {
  if (inherited) {
    // The lock is held by the open file this descriptor shares with the
    // program that started this one, so taking it again succeeds at once.
    if (const int fd = inherited->take_file(file); fd >= 0) {
      // If the inherited descriptor cannot be locked it is closed, and the file is opened afresh
      // below, which then reports the lock as held or gives the error.
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::optional<FileLock>(FileLock(fd));
      ::close(fd);
    }
  }
  const int fd = open_or_read_lock_file(file);
  if (fd < 0) return fail(last_system_error(file.string()));
  return lock_exclusive_now(fd, file);
}

// Never creates the file: a missing one is an error, not a free lock.
Result<std::optional<FileLock>> FileLock::try_lock_existing(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(last_system_error(file.string()));
  return lock_exclusive_now(fd, file);
}

// Waits without a limit until no exclusive lock is left; several shared holders can coexist.
Result<FileLock> FileLock::lock_shared(const std::filesystem::path& file) {
  const int fd = open_or_read_lock_file(file);
  if (fd < 0) return fail(last_system_error(file.string()));
  int locked;
  do {
    locked = ::flock(fd, LOCK_SH);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int err = errno;
    ::close(fd);
    return fail(Error::system(err, file.string()));
  }
  return FileLock(fd);
}

// Changes the lock on the same open file to a shared one: callers of lock_shared can then get
// theirs, while exclusive attempts still find it held.
Result<void> FileLock::share() {
  if (::flock(fd_, LOCK_SH) != 0) return fail(last_system_error());
  return {};
}

FileLock::FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    close_fd(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}
// Closing gives up the lock only when no other descriptor shares the open file, so a copy passed
// on to another program keeps it held.
FileLock::~FileLock() { close_fd(fd_); }
void FileLock::release() { close_fd(fd_); }

// ---- LocalConnection ----

LocalConnection::LocalConnection(LocalConnection&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
LocalConnection& LocalConnection::operator=(LocalConnection&& o) noexcept {
  if (this != &o) {
    close_fd(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}
LocalConnection::~LocalConnection() { close_fd(fd_); }

// `limit` covers the whole line, not each byte.
Result<std::string> LocalConnection::read_line(std::size_t max_bytes, std::chrono::milliseconds limit) {
  return read_line_from(fd_, max_bytes, Clock::now() + limit);
}

Result<void> LocalConnection::write(std::string_view bytes) { return write_all(fd_, bytes); }

// ---- LocalListener ----

Result<LocalListener> LocalListener::open(const std::filesystem::path& path, InheritedDescriptors* inherited) {
  auto address = address_of(path);
  if (!address) return fail(std::move(address.error()));
  // An inherited socket keeps the connections already waiting on it.
  int fd = inherited ? inherited->take_listener(path) : -1;
  if (fd < 0) {
    // bind refuses a path that already exists, so whatever is there is unlinked first. The caller
    // must therefore know that no other process still serves this path: it would keep its socket
    // but lose its name.
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(last_system_error());
    ::unlink(path.c_str());
    // Made 0600 from the start: nobody else can connect, even for a moment.
    const mode_t mask = ::umask(0177);
    // 0777 less 0177 leaves 0600. The umask belongs to the whole process, so the old one is put
    // back right after bind, whose errno is saved before that.
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
    const int bind_errno = errno;
    ::umask(mask);
    if (bound != 0 || ::listen(fd, 8) != 0) {
      const int err = bound != 0 ? bind_errno : errno;
      ::close(fd);
      return fail(Error::system(err, path.string()));
    }
  }
  int wake[2];
  // Lets stop interrupt a waiting accept. Non-blocking, so stop never hangs on a full pipe and
  // restart can read until it is empty.
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    auto error = last_system_error();
    ::close(fd);
    ::unlink(path.c_str());
    return fail(std::move(error));
  }
  return LocalListener(fd, wake[0], wake[1], path);
}

LocalListener::LocalListener(LocalListener&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      wake_read_(std::exchange(o.wake_read_, -1)),
      wake_write_(std::exchange(o.wake_write_, -1)),
      path_(std::exchange(o.path_, {})) {}

LocalListener& LocalListener::operator=(LocalListener&& o) noexcept {
  if (this != &o) {
    close_all();
    fd_ = std::exchange(o.fd_, -1);
    wake_read_ = std::exchange(o.wake_read_, -1);
    wake_write_ = std::exchange(o.wake_write_, -1);
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

LocalListener::~LocalListener() { close_all(); }

void LocalListener::close_all() {
  // Only a listener that still owns its socket removes the file; a moved-from one must not unlink
  // the path its successor serves.
  if (fd_ >= 0 && !path_.empty()) ::unlink(path_.c_str());
  close_fd(fd_);
  close_fd(wake_read_);
  close_fd(wake_write_);
}

// The byte stays in the pipe until restart reads it, so a stop sent before accept begins is not
// lost, and later accepts return none at once as well. If the pipe is full the write fails, but
// the pipe is readable already.
void LocalListener::stop() {
  if (wake_write_ >= 0) {
    const char c = 1;
    [[maybe_unused]] auto n = ::write(wake_write_, &c, 1);
  }
}

void LocalListener::restart() {
  char buffer[64];
  // Ends when the empty non-blocking pipe makes read return -1.
  while (wake_read_ >= 0 && ::read(wake_read_, buffer, sizeof buffer) > 0) {
  }
}

Result<std::optional<LocalConnection>> LocalListener::accept(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    const int n = ::poll(p, 2, remaining_ms(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_system_error());
    // A time-out and a stop both give none. Stop wins over a client that is ready at the same
    // moment; that client stays in the socket's queue.
    if (n == 0 || (p[1].revents & POLLIN)) return std::optional<LocalConnection>{};
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      // The client went away before it was accepted, or a signal came: neither ends the wait.
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      return fail(last_system_error());
    }
    // Another user's connection is dropped without a word, and the wait goes on under the same
    // deadline.
    if (!same_user(client)) {
      ::close(client);
      continue;
    }
    return std::optional<LocalConnection>(LocalConnection(client));
  }
}

Result<std::string> local_request(const std::filesystem::path& path, std::string_view message,
                                  std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  auto address = address_of(path);
  if (!address) return fail(std::move(address.error()));
  // Non-blocking, so that connect cannot outlast the deadline; waiting is done by poll.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(last_system_error());
  // Holds a reference to `fd` and closes it on every return path below.
  struct Closer {
    int& fd;
    ~Closer() { close_fd(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return fail(last_system_error(path.string()));
    auto ready = wait_for(fd, POLLOUT, deadline);
    if (!ready) return fail(std::move(ready.error()));
    if (!*ready) return fail(Error::system(ETIMEDOUT, path.string()));
    // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t length = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length);
    if (err != 0) return fail(Error::system(err, path.string()));
  }
  // Checked before the message is sent, so another user's process listening at this path never
  // sees it.
  if (!same_user(fd)) return fail(Error::system(EPERM, path.string()).context("The local socket is another user's"));
  if (auto sent = write_all(fd, message); !sent) return fail(std::move(sent.error()));
  // At most 256 bytes of the answer are returned. A peer that closes without answering gives an
  // empty string, not an error.
  return read_line_from(fd, 256, deadline);
}

}  // namespace shared::platform
