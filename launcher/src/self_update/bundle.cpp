// The bundle replacement: signature check, unpacking, the swap and the restart.
#include <archive.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "archive.hpp"
#include "self_update/bundle.hpp"
#include "logs.hpp"
#include "platform/process.hpp"
#include "platform/local_socket.hpp"
#include "platform/system.hpp"
#include "utils/atomic_write.hpp"
#include "utils/release_signature.hpp"
#include "utils/utf8.hpp"

namespace launcher::self_update {

namespace {

namespace fs = std::filesystem;
using shared::Error;
using shared::fail;
using shared::fail_text;
using shared::Result;

constexpr shared::logs::Target LOG{"launcher::update_app::app"};

// ---- signing key and signature ----

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;

std::string without_blanks(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) out.push_back(c);
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error invalid_key(std::string detail) {
  return Error::module(UpdateError::InvalidPublicKey).context("Update signing key is not valid: " + detail);
}

// A PEM public key (SubjectPublicKeyInfo; line breaks optional) or the raw
// 32-byte key as 64 hexadecimal digits.
Result<Key> load_public_key(std::string_view text) {
  constexpr std::string_view begin_marker = "-----BEGIN PUBLIC KEY-----";
  constexpr std::string_view end_marker = "-----END PUBLIC KEY-----";
  Key key;
  if (auto begin = text.find(begin_marker); begin != std::string_view::npos) {
    auto end = text.find(end_marker, begin);
    if (end == std::string_view::npos) return fail(invalid_key("no end line"));
    const std::string base64 = without_blanks(text.substr(begin + begin_marker.size(), end - begin - begin_marker.size()));
    if (base64.empty() || base64.size() % 4 != 0) return fail(invalid_key("bad base64 text"));
    std::vector<unsigned char> der(base64.size() / 4 * 3);
    const int n = EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(base64.data()),
                                  static_cast<int>(base64.size()));
    if (n < 0) return fail(invalid_key("bad base64 text"));
    std::size_t length = static_cast<std::size_t>(n);
    for (auto it = base64.rbegin(); it != base64.rend() && *it == '='; ++it) --length;
    const unsigned char* p = der.data();
    key.reset(d2i_PUBKEY(nullptr, &p, static_cast<long>(length)));
  } else {
    const std::string hex = without_blanks(text);
    if (hex.size() != 64) return fail(invalid_key("neither PEM nor 64 hexadecimal digits"));
    unsigned char raw[32];
    for (std::size_t i = 0; i < 32; ++i) {
      const int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
      if (hi < 0 || lo < 0) return fail(invalid_key("neither PEM nor 64 hexadecimal digits"));
      raw[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    key.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw, sizeof raw));
  }
  ERR_clear_error();
  if (!key) return fail(invalid_key("not a public key"));
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return fail(invalid_key("not an Ed25519 key"));
  return key;
}

// ---- gzip ----

// The decompressed bytes of a gzip stream, piece by piece. zlib checks each
// member's CRC-32 and length; the stream must end with a complete member and
// nothing after it.
class Gunzip {
 public:
  explicit Gunzip(std::span<const unsigned char> input) {
    stream_.next_in = const_cast<Bytef*>(input.data());
    stream_.avail_in = static_cast<uInt>(input.size());
    ready_ = input.size() == stream_.avail_in && inflateInit2(&stream_, 15 + 16) == Z_OK;
  }
  ~Gunzip() {
    if (ready_) inflateEnd(&stream_);
  }
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  // The next piece; empty at the end of the stream.
  Result<std::span<const unsigned char>> next() {
    if (!ready_) return fail_text("Cannot decompress the update archive");
    if (ended_) return std::span<const unsigned char>{};
    stream_.next_out = buffer_.data();
    stream_.avail_out = static_cast<uInt>(buffer_.size());
    while (stream_.avail_out == buffer_.size()) {
      const int r = inflate(&stream_, Z_NO_FLUSH);
      if (r == Z_STREAM_END) {
        // Writers that fill their last block pad the stream with zeros.
        const std::span<const unsigned char> rest(stream_.next_in, stream_.avail_in);
        if (std::all_of(rest.begin(), rest.end(), [](unsigned char b) { return b == 0; })) {
          ended_ = true;
          break;
        }
        inflateReset(&stream_);  // another gzip member follows
        continue;
      }
      if (r == Z_BUF_ERROR && stream_.avail_in == 0) return fail_text("Damaged update archive: gzip data cut short");
      if (r != Z_OK) {
        return fail_text(fmt::format("Damaged update archive: {}", stream_.msg ? stream_.msg : "bad gzip data"));
      }
    }
    return std::span<const unsigned char>(buffer_.data(), buffer_.size() - stream_.avail_out);
  }

  // Reads what is left (the tar's padding), so that the checksums are checked.
  Result<void> finish() {
    for (;;) {
      auto piece = next();
      if (!piece) return fail(std::move(piece.error()));
      if (piece->empty()) return {};
    }
  }

  std::optional<Error> error;  // the failure that stopped a read, for the reader's caller

 private:
  z_stream stream_{};
  bool ready_ = false;
  bool ended_ = false;
  std::vector<unsigned char> buffer_ = std::vector<unsigned char>(std::size_t{1} << 16);
};

la_ssize_t read_gunzipped(struct archive* a, void* data, const void** buffer) {
  auto* gunzip = static_cast<Gunzip*>(data);
  auto piece = gunzip->next();
  if (!piece) {
    archive_set_error(a, EILSEQ, "%s", piece.error().to_string().c_str());
    gunzip->error = std::move(piece.error());
    return -1;
  }
  *buffer = piece->data();
  return static_cast<la_ssize_t>(piece->size());
}

// ---- tar ----

struct ReadDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

Error read_error(struct archive* in, Gunzip& gunzip) {
  if (gunzip.error) return std::move(*gunzip.error);
  const char* text = archive_error_string(in);
  return Error::text(fmt::format("Damaged update archive: {}", text ? text : "unreadable tar data"));
}

// ---- the swap ----

// A downloaded archive, mapped read-only. The mapping stays valid when the
// file is removed afterwards.
class MappedArchive {
 public:
  static Result<MappedArchive> open(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      return fail(shared::last_system_error(path.string())
                      .context(fmt::format("Failed to open the update archive {}", quoted_path(path))));
    }
    struct stat st {};
    MappedArchive archive;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      auto error = shared::last_system_error(path.string());
      ::close(fd);
      return fail(std::move(error).context(fmt::format("Failed to open the update archive {}", quoted_path(path))));
    }
    archive.size_ = static_cast<std::size_t>(st.st_size);
    if (archive.size_ > 0) {
      void* data = ::mmap(nullptr, archive.size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (data == MAP_FAILED) {
        auto error = shared::last_system_error(path.string());
        ::close(fd);
        return fail(std::move(error).context(fmt::format("Failed to read the update archive {}", quoted_path(path))));
      }
      archive.data_ = data;
    }
    ::close(fd);
    return archive;
  }
  MappedArchive() = default;
  MappedArchive(MappedArchive&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedArchive& operator=(MappedArchive&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    return *this;
  }
  ~MappedArchive() {
    if (data_) ::munmap(data_, size_);
  }

  std::span<const unsigned char> bytes() const { return {static_cast<const unsigned char*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// The parent directory, none for a root or an empty path.
std::optional<fs::path> parent_of(const fs::path& p) {
  if (!p.has_relative_path()) return std::nullopt;
  return p.parent_path();
}

bool exists_here(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

Result<void> remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) return fail(Error::system(ec, p.string()).context(fmt::format("Failed to remove {}", quoted_path(p))));
  return {};
}

Result<void> make_directories(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return fail(Error::system(ec, p.string()).context(fmt::format("Failed to create {}", quoted_path(p))));
  return {};
}

// The unpacked bundle must hold the executable that will be started, on a
// path without symbolic links: the bundle folder, Contents, MacOS and the
// executable are each looked at themselves, so that no link (to a folder
// outside, say) decides which program is started.
Result<void> check_new_bundle(const fs::path& bundle, const fs::path& executable_name) {
  const fs::path relative = fs::path("Contents") / "MacOS" / executable_name;
  fs::path at = bundle;
  fs::path shown = ARCHIVE_BUNDLE;
  std::error_code ec;
  auto status = fs::symlink_status(at, ec);
  for (const auto& part : relative) {
    if (fs::is_symlink(status)) break;
    at /= part;
    shown /= part;
    status = fs::symlink_status(at, ec);
  }
  if (fs::is_symlink(status)) {
    return fail_text(fmt::format("Refusing the update archive: {} on the path of the program to start is a "
                                 "symbolic link",
                                 shown.string()));
  }
  const bool runnable =
      fs::is_regular_file(status) && (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
  if (runnable) return {};
  return fail_text(fmt::format("The update archive holds no {}/Contents/MacOS/{} to start", ARCHIVE_BUNDLE,
                               executable_name.string()));
}

// A record of the update, written as the state files are: whole, through a
// temporary file beside it that is synced, renamed into place and the
// folder synced, so that it counts only once the disk holds it.
Result<void> write_record(const fs::path& path, std::string_view text) {
  if (auto r = shared::utils::write_file_atomic(path, text, 0600); !r) {
    return fail(std::move(r.error()).context("Failed to write " + quoted_path(path)));
  }
  return {};
}

// A record removed, the removal on disk before this returns. Nothing there
// is no error.
Result<void> remove_record(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return fail(shared::last_system_error(path.string()).context("Failed to remove " + quoted_path(path)));
  }
  if (auto r = shared::platform::sync_to_disk(path.parent_path()); !r) {
    return fail(std::move(r.error()).context("Failed to remove " + quoted_path(path)));
  }
  return {};
}

// A release that gave its place back: its identifier (recorded by the swap)
// becomes the one not to install again.
void record_given_back(const fs::path& temp_dir) {
  const fs::path installing = temp_dir / INSTALLING_FILE_NAME;
  if (!exists_here(installing)) return;
  std::error_code ec;
  fs::rename(installing, temp_dir / GIVEN_BACK_FILE_NAME, ec);
  if (ec) {
    LOG.error("Failed to note the release that gave its place back: {}", ec.message());
    return;
  }
  if (auto r = shared::platform::sync_to_disk(temp_dir); !r) {
    LOG.error("Failed to write the note of the release that gave its place back to disk:\n{}", r.error().detailed());
  }
}

// The names a swap changed reach the disk: the folders that hold the three
// places. (The bundles' own files are on disk already; a failure here is
// logged, since both places hold whole bundles either way.)
void sync_swap(const fs::path& incoming, const fs::path& installed, const fs::path& outgoing) {
  std::set<fs::path> folders{incoming.parent_path(), installed.parent_path(), outgoing.parent_path()};
  for (const auto& folder : folders) {
    if (auto r = shared::platform::sync_to_disk(folder); !r) {
      LOG.error("Failed to write the moves in {} to disk:\n{}", quoted_path(folder), r.error().detailed());
    }
  }
}

// Puts the bundle at `incoming` where the one at `installed` is, and that
// one at `outgoing` (which does not exist). The two change places in one
// step, so `installed` always holds a whole bundle; where the system cannot
// swap, the incoming bundle first moves whole beside the installed one,
// which moves out only then. On failure the installed bundle is the old one
// again (or, logged, where even that failed).
Result<void> swap_bundles(const fs::path& incoming, const fs::path& installed, const fs::path& outgoing,
                          const ReplaceOptions& options) {
  auto exchanged = options.exchange(incoming, installed);
  if (exchanged) {
    // `incoming` holds the old bundle now.
    auto moved = options.rename(incoming, outgoing);
    if (!moved) {
      if (auto back = options.exchange(incoming, installed); !back) {
        LOG.error("Failed to put the old launcher back from {}:\n{}", quoted_path(incoming), back.error().detailed());
      }
    }
    sync_swap(incoming, installed, outgoing);
    return moved;
  }
  if (!shared::platform::is_exchange_unsupported(exchanged.error())) return exchanged;
  const fs::path beside = installed.parent_path() / ("." + installed.filename().native() + ".new");
  if (exists_here(beside)) {
    if (auto r = remove_tree(beside); !r) return r;
  }
  if (auto r = options.rename(incoming, beside); !r) return r;
  if (auto r = options.rename(installed, outgoing); !r) {
    (void)options.rename(beside, incoming);
    return r;
  }
  if (auto r = options.rename(beside, installed); !r) {
    if (auto back = options.rename(outgoing, installed); !back) {
      LOG.error("Failed to put the old launcher back from {}:\n{}", quoted_path(outgoing), back.error().detailed());
    }
    (void)options.rename(beside, incoming);
    return r;
  }
  sync_swap(incoming, installed, outgoing);
  return {};
}

// The old bundle kept in `backup_dir` goes back to `bundle_dir`, and the one
// there to launcher_update/update.app; the release that gave its place back
// is noted.
Result<void> put_backup_back(const fs::path& temp_dir, const fs::path& bundle_dir, const ReplaceOptions& options) {
  const fs::path update_dir = temp_dir / UPDATE_DIR_NAME;
  const fs::path failed_bundle = update_dir / ARCHIVE_BUNDLE;
  if (auto r = make_directories(update_dir); !r) return r;
  if (exists_here(failed_bundle)) {
    if (auto r = remove_tree(failed_bundle); !r) return r;
  }
  if (auto r = swap_bundles(temp_dir / BACKUP_DIR_NAME, bundle_dir, failed_bundle, options); !r) return r;
  record_given_back(temp_dir);
  return {};
}

}  // namespace

Result<void> verify_signature(std::span<const unsigned char> data, std::span<const unsigned char> signature,
                              std::string_view public_key) {
  auto key = load_public_key(public_key);
  if (!key) return fail(std::move(key.error()));
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx(EVP_MD_CTX_new());
  const bool valid = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) == 1 &&
                     EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
  ERR_clear_error();
  if (!valid) return fail(Error::module(UpdateError::InvalidSignature));
  return {};
}

// The most bytes one update archive may unpack to.
constexpr std::uint64_t UNPACK_LIMIT = std::uint64_t{4} << 30;

Result<void> unpack_archive(std::span<const unsigned char> archive, const fs::path& dir) {
  Gunzip gunzip(archive);
  std::unique_ptr<struct archive, ReadDeleter> in(archive_read_new());
  if (!in) return fail_text("Cannot set up the archive reader");
  archive_read_support_format_tar(in.get());
  if (archive_read_open(in.get(), &gunzip, nullptr, read_gunzipped, nullptr) != ARCHIVE_OK) {
    return fail(read_error(in.get(), gunzip));
  }
  shared::archive::ExtractOptions options;
  options.max_bytes = UNPACK_LIMIT;
  options.archive_name = "the update archive";
  options.restore_times = true;
  options.warnings_fail = true;
  options.durable = true;  // the swap must not install files the disk does not hold yet
  options.read_error = [&gunzip](struct archive* reader) { return read_error(reader, gunzip); };
  if (auto unpacked = shared::archive::extract(in.get(), dir, options); !unpacked) return unpacked;
  return gunzip.finish();
}

ReplaceOptions default_replace_options(std::function<Result<fs::path>()> temp_dir, std::vector<std::string> args,
                                       std::string public_key, std::chrono::milliseconds start_limit) {
  ReplaceOptions options;
  options.current_executable = [] { return shared::platform::current_executable(); };
  options.temp_dir = std::move(temp_dir);
  options.public_key = std::move(public_key);
  options.rename = [](const fs::path& from, const fs::path& to) -> Result<void> {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) {
      return fail(Error::system(ec, from.string())
                      .context(fmt::format("Failed to move {} to {}", quoted_path(from), quoted_path(to))));
    }
    return {};
  };
  options.exchange = [](const fs::path& a, const fs::path& b) -> Result<void> {
    auto swapped = shared::platform::exchange_paths(a, b);
    if (!swapped) {
      return fail(std::move(swapped.error()).context(fmt::format("Failed to swap {} and {}", quoted_path(a), quoted_path(b))));
    }
    return {};
  };
  options.relaunch = [temp_dir = options.temp_dir, start_limit](const fs::path& executable,
                                                                const std::vector<std::string>& args,
                                                                const std::vector<int>& claim_fds) -> Result<void> {
    // The new copy marks that its start-up reached the main window
    // (`finish_start`) in the folder named to it; one that ends before (a
    // loader that finds no library, a crash creating its window) has not
    // started. The mark of an earlier start goes first, from the disk too,
    // so that only this copy's can count.
    std::optional<fs::path> marker;
    shared::platform::SpawnOptions spawn{.program = executable.string(),
                                         .args = args,
                                         .env = {{std::string(JUST_UPDATED_VARIABLE), "1"},
                                                 {std::string(CLAIM_FDS_VARIABLE),
                                                  shared::platform::InheritedDescriptors::text_for(claim_fds.size())}},
                                         .pass_fds = claim_fds};
    if (auto dir = temp_dir ? temp_dir() : Result<fs::path>(fs::path()); dir && !dir->empty()) {
      marker = *dir / STARTED_FILE_NAME;
      if (auto removed = remove_record(*marker); !removed) {
        return fail(std::move(removed.error()).context("Failed to start the new launcher"));
      }
      spawn.env.emplace_back(std::string(WORK_DIR_VARIABLE), dir->string());
    }
    auto child = shared::platform::spawn(spawn);
    if (!child) return fail(std::move(child.error()).context("Failed to start the new launcher"));
    if (!marker) return {};
    const auto deadline = std::chrono::steady_clock::now() + start_limit;
    for (;;) {
      std::error_code ec;
      // The mark stays: the new copy removes the backup after it, and a
      // start that finds both only removes them.
      if (fs::exists(*marker, ec)) return {};
      auto ended = child->try_wait();
      if (ended && *ended) {
        const auto& status = **ended;
        return fail_text(status.code ? fmt::format("The new launcher ended with status {} before it started", *status.code)
                                     : fmt::format("The new launcher ended by signal {} before it started",
                                                   status.signal.value_or(0)));
      }
      // A copy still silent when the wait runs out is taken as one that
      // hangs in its start-up: it is ended, and the old bundle goes back.
      if (std::chrono::steady_clock::now() > deadline) {
        child->kill();
        (void)child->wait();
        return fail_text(fmt::format("The new launcher did not reach its window within {} s",
                                     std::chrono::duration_cast<std::chrono::seconds>(start_limit).count()));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  options.args = std::move(args);
  options.exit_program = [] {
    std::fflush(nullptr);
    std::_Exit(0);
  };
  return options;
}

Result<void> replace_launcher(UpdatePackage package, const ReplaceOptions& options) {
  // 1.-3. The running bundle.
  auto executable = options.current_executable();
  if (!executable) return fail(std::move(executable.error()));
  const auto macos_dir = parent_of(*executable);
  if (!macos_dir) return fail_text("Failed to get current executable directory");
  const auto contents_dir = parent_of(*macos_dir);
  if (!contents_dir) return fail_text("Failed to get Contents directory");
  const auto bundle_dir = parent_of(*contents_dir);
  if (!bundle_dir) return fail_text("Failed to get bundle directory");
  const std::string bundle_name = bundle_dir->filename().native();
  if (!shared::utils::is_valid_utf8(bundle_name) || !bundle_name.ends_with(".app")) {
    return fail_text("Invalid bundle directory: " + quoted_path(*bundle_dir));
  }

  // 4.-6. Working folders; the update folder starts empty. (No backup
  // folder is made before there is a bundle to keep in it.)
  auto temp_dir = options.temp_dir();
  if (!temp_dir) return fail(std::move(temp_dir.error()));
  const fs::path update_dir = *temp_dir / UPDATE_DIR_NAME;
  const fs::path backup_dir = *temp_dir / BACKUP_DIR_NAME;
  // Held until the new copy has started (or this program ends).
  auto lock = lock_work_dir(*temp_dir);
  if (!lock) return fail(std::move(lock.error()));
  // Mapped before the update folder, which may hold it, is emptied.
  auto archive = MappedArchive::open(package.archive);
  if (!archive) return fail(std::move(archive.error()));
  if (auto r = make_directories(update_dir); !r) return r;
  if (auto r = remove_tree(update_dir); !r) return r;
  if (auto r = make_directories(update_dir); !r) return r;

  // 7. Nothing unsigned is unpacked when the build has a key, nor a release
  // signed under another identifier than the one published.
  if (!options.public_key.empty()) {
    if (!package.signature) {
      return fail(Error::module(UpdateError::InvalidSignature).context("The update archive came without a signature"));
    }
    const auto signed_data = release_signed_data(package.version, archive->bytes());
    if (auto r = verify_signature(signed_data, *package.signature, options.public_key); !r) {
      return fail(std::move(r.error())
                      .context(fmt::format("The update signature is not one of this archive as release \"{}\"",
                                           package.version)));
    }
  }
  if (auto r = unpack_archive(archive->bytes(), update_dir); !r) return r;
  *archive = {};  // the bytes are not needed any more
  const fs::path new_bundle = update_dir / ARCHIVE_BUNDLE;
  if (auto r = check_new_bundle(new_bundle, executable->filename()); !r) return r;

  // 8.-10. The swap.
  if (exists_here(backup_dir)) {
    if (auto r = remove_tree(backup_dir); !r) return r;
  }
  // The mark of an earlier start goes, and the release is recorded, both on
  // disk before the exchange: from then on a mark can only be this
  // release's, and a start after a cut knows which bundle is the old one.
  const fs::path installing = *temp_dir / INSTALLING_FILE_NAME;
  if (auto r = remove_record(*temp_dir / STARTED_FILE_NAME); !r) return r;
  if (auto r = write_record(installing, package.version); !r) return r;
  if (auto r = swap_bundles(new_bundle, *bundle_dir, backup_dir, options); !r) {
    (void)remove_record(installing);
    return r;
  }

  // 11.-13. The new copy takes over, with the claim. The old bundle stays in
  // the backup folder until the new program has started (`finish_start`); a
  // new program that does not start gives its place back to the old one,
  // which is started instead (marked as just updated, so it does not fetch
  // the same release again in that start).
  auto started = options.relaunch(*executable, options.args, options.hand_over_claim());
  if (!started) {
    LOG.error("Failed to start the new launcher; putting the old one back:\n{}", started.error().detailed());
    // Without a whole old bundle to put back the new one is better than none.
    if (auto whole = check_new_bundle(backup_dir, executable->filename()); !whole) {
      (void)remove_record(installing);
      options.resume_claim();
      return fail(std::move(started.error())
                      .context(fmt::format("The new launcher did not start, and no previous launcher is kept in {} "
                                           "to put back: the new one stays installed",
                                           quoted_path(backup_dir))));
    }
    if (auto restored = put_backup_back(*temp_dir, *bundle_dir, options); !restored) {
      options.resume_claim();
      return fail(std::move(restored.error())
                      .context(fmt::format("Failed to start the new launcher and to put the old one back from {}",
                                           quoted_path(backup_dir))));
    }
    if (auto again = options.relaunch(*executable, options.args, options.hand_over_claim()); !again) {
      options.resume_claim();
      return fail(std::move(again.error()).context("The old launcher is back in place but could not be started"));
    }
  }
  options.exit_program();
  return {};
}

shared::http::Bytes release_signed_data(std::string_view identifier, std::span<const unsigned char> archive) {
  const std::string text = shared::utils::release_signed_text(identifier, archive);
  return shared::http::Bytes(text.begin(), text.end());
}

Result<fs::path> start_marks_dir(const std::optional<std::string>& named, const Result<fs::path>& own_work_dir,
                                 std::string_view release, const std::function<Result<fs::path>()>& temp_dir) {
  if (named && !named->empty()) {
    const fs::path dir(*named);
    if (dir.is_absolute()) return dir;
    LOG.warn("Ignoring the update folder {} named to this copy: it is no absolute path", quoted_path(dir));
  }
  if (own_work_dir) {
    const auto installing = read_release_record(*own_work_dir / INSTALLING_FILE_NAME);
    if (installing.named() && installing.release == release) return *own_work_dir;
  }
  return temp_dir();
}

Result<void> finish_start(const fs::path& dir, std::string_view release) {
  // The mark comes first, on disk: as long as it is missing the old bundle
  // can come back, so it must not go before.
  const fs::path marker = dir / STARTED_FILE_NAME;
  std::error_code ec;
  fs::create_directories(dir, ec);
  auto marked = ec ? Result<void>(fail(Error::system(ec, dir.string()))) : write_record(marker, release);
  if (!marked) {
    return fail(std::move(marked.error())
                    .context(fmt::format("Failed to mark that the new launcher has started in {}; the previous one "
                                         "stays kept",
                                         quoted_path(marker))));
  }
  if (auto r = remove_record(dir / INSTALLING_FILE_NAME); !r) {
    LOG.error("Failed to remove the record of the release being installed:\n{}", r.error().detailed());
  }
  auto removed = remove_backup(dir);
  if (!removed) LOG.error("Failed to remove the previous launcher:\n{}", removed.error().detailed());
  return {};
}

Result<bool> remove_backup(const fs::path& temp_dir) {
  const fs::path backup_dir = temp_dir / BACKUP_DIR_NAME;
  if (!exists_here(backup_dir)) return false;
  if (auto r = remove_tree(backup_dir); !r) return fail(std::move(r.error()));
  LOG.info("The new launcher has started: removed the previous one kept in {}", quoted_path(backup_dir));
  return true;
}

Result<bool> restore_unfinished_update(const ReplaceOptions& options) {
  auto temp_dir = options.temp_dir();
  if (!temp_dir) return fail(std::move(temp_dir.error()));
  const fs::path backup_dir = *temp_dir / BACKUP_DIR_NAME;
  if (!exists_here(*temp_dir)) return false;
  // What another launcher of this install is in the middle of is its own.
  auto lock = lock_work_dir(*temp_dir);
  if (!lock && lock.error().kind() != shared::ErrorKind::System) {
    LOG.info("{}: leaving its kept launcher alone", lock.error().to_string());
    return false;
  }
  if (!lock) return fail(std::move(lock.error()));
  const fs::path parked = *temp_dir / UPDATE_DIR_NAME / ARCHIVE_BUNDLE;
  const fs::path marker = *temp_dir / STARTED_FILE_NAME;
  // The release a swap put in place and that has not started yet: when it
  // is this program, the old bundle is the other one; when this program is
  // another build, the kept bundle is that release (swapped out again, and
  // cut off before it reached its place in launcher_update). A record that
  // says nothing (empty, unreadable) leaves the kept bundle the old one.
  using State = ReleaseRecord::State;
  const auto installing = read_release_record(*temp_dir / INSTALLING_FILE_NAME);
  const auto mark = read_release_record(marker);
  const bool unknown = installing.state == State::Empty || installing.state == State::Unreadable;
  // Whether the release being installed reached its window. A mark is the
  // start of one release: an earlier update's never counts for this one.
  // Earlier builds wrote none into their marks; such a mark is never this
  // build's own (it names itself). With no release recorded, a mark is the
  // last update's.
  bool started = false;
  if (installing.state == State::Missing) {
    started = mark.state == State::Named || mark.state == State::Empty;
  } else if (installing.named()) {
    started = mark.named() ? mark.release == installing.release
                           : mark.state == State::Empty && installing.release != options.running_version;
  }
  const bool known = installing.named() && !options.running_version.empty();
  const bool running_unproven =
      !started && (unknown || (known && installing.release == options.running_version));
  // Cut off between the swap's exchange and the move to the backup folder:
  // the old bundle still lies where the new one came from.
  const bool kept_in_backup = exists_here(backup_dir);
  if (!kept_in_backup && !(running_unproven && exists_here(parked))) return false;
  if (started) {
    // The new copy finished its start; only its backup was left.
    if (auto r = remove_backup(*temp_dir); !r) return fail(std::move(r.error()));
    (void)remove_record(marker);
    (void)remove_record(*temp_dir / INSTALLING_FILE_NAME);
    return false;
  }
  if (known && !running_unproven) {
    LOG.warn("Removing the release {} kept in {}: it gave its place back to this one", installing.release,
             quoted_path(backup_dir));
    record_given_back(*temp_dir);
    if (auto r = remove_tree(backup_dir); !r) return fail(std::move(r.error()));
    return false;
  }
  const fs::path kept = kept_in_backup ? backup_dir : parked;
  auto executable = options.current_executable();
  if (!executable) return fail(std::move(executable.error()));
  // Only a whole bundle goes back; an empty or half-made one (a swap refused
  // before it began, a removal cut short) is no launcher and goes.
  if (auto whole = check_new_bundle(kept, executable->filename()); !whole) {
    LOG.warn("Removing what is left in {}: it holds no launcher to put back ({})", quoted_path(kept),
             whole.error().to_string());
    if (auto r = remove_tree(kept); !r) return fail(std::move(r.error()));
    return false;
  }
  const auto bundle_dir = bundle_dir_of(*executable);
  if (!bundle_dir) {
    return fail_text("A previous launcher is kept in " + quoted_path(kept) +
                     ", but this program does not run from a bundle it could replace");
  }
  LOG.error("The last update's launcher did not finish its start: putting the previous one back from {}",
            quoted_path(kept));
  if (kept_in_backup) {
    if (auto r = put_backup_back(*temp_dir, *bundle_dir, options); !r) return fail(std::move(r.error()));
  } else {
    // One exchange: the release takes the old bundle's place in launcher_update.
    if (auto r = swap_bundles(parked, *bundle_dir, parked, options); !r) return fail(std::move(r.error()));
    record_given_back(*temp_dir);
  }
  if (auto again = options.relaunch(*executable, options.args, options.hand_over_claim()); !again) {
    // The running program did get this far: it is a better launcher than
    // one that does not start at all, and goes back in place.
    if (auto back = swap_bundles(parked, *bundle_dir, parked, options); !back) {
      LOG.error("Failed to put this launcher back from {}:\n{}", quoted_path(parked), back.error().detailed());
    }
    options.resume_claim();
    return fail(std::move(again.error())
                    .context("The previous launcher could not be started; this one is back in place"));
  }
  options.exit_program();
  return true;
}

}  // namespace launcher::self_update
