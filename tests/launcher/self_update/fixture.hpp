// What the self-update tests share: gzip tars built in memory, Ed25519 keys,
// a progress bar that records its calls, and a fake installed bundle.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "self_update/bundle.hpp"
#include "logs.hpp"
#include "support/archive_writer.hpp"
#include "support/temp_dir.hpp"

namespace update_test {

namespace fs = std::filesystem;
namespace update = launcher::self_update;
using update::Bytes;

// Copies by length, so zero bytes inside the text survive and `text_of` gives back the same
// string.
inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// One member of a test archive.
struct Entry {
  enum class Type { File, Directory, Symlink, Hardlink };
  Type type = Type::File;
  std::string path;
  std::string data{};  // a file's content, or a link's target
  // Permission bits only; `make_tar_gz` sets the file type separately from `type`.
  int mode = 0644;
};

// The default mode has no execute bit. A program meant to be accepted needs 0755: the replacement
// refuses a bundle whose executable is 0644.
inline Entry file(std::string path, std::string data, int mode = 0644) {
  return {Entry::Type::File, std::move(path), std::move(data), mode};
}
inline Entry directory(std::string path) { return {Entry::Type::Directory, std::move(path), {}, 0755}; }
// The target is stored as given, neither resolved nor checked, so a test can point a link outside
// the archive or at nothing.
inline Entry symlink(std::string path, std::string target) {
  return {Entry::Type::Symlink, std::move(path), std::move(target), 0777};
}
inline Entry hardlink(std::string path, std::string target) {
  return {Entry::Type::Hardlink, std::move(path), std::move(target), 0644};
}

// A gzip-compressed tar of `entries`, in order, written by libarchive; the
// gzip stream ends the data (no zero padding of the last block).
inline Bytes make_tar_gz(const std::vector<Entry>& entries) {
  Bytes out;
  struct archive* a = archive_write_new();
  // Filter, format and block size have to be chosen before the archive is opened, and it has to be
  // open before the first header is written.
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_in_last_block(a, 1);
  test_support::open_archive_into(a, out);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    // A fixed time keeps the tar headers independent of when the test runs.
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (e.type) {
      case Entry::Type::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // A tar header comes before its content and states its length, so the size must be known
        // here: "new resource" gives 12.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case Entry::Type::Directory:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case Entry::Type::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
      case Entry::Type::Hardlink:
        // A tar hard link is a regular entry that names another path; setting that path is what
        // makes it a link, and no content follows.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.data.c_str());
        break;
    }
    // EXPECT rather than ASSERT, because a failing ASSERT returns no value and cannot be used in a
    // function that returns Bytes.
    EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    // Only files have a body. For links `data` is the target, already in the header, and an empty
    // file is complete with its header alone.
    if (e.type == Entry::Type::File && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the tar and the gzip trailer, so `out` is a whole archive only after
  // this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

inline constexpr std::string_view kExecutable = "brelvix_launcher";

// The archive the update server publishes: update.app with the executable
// (mode 0755) and a resource file.
inline std::vector<Entry> bundle_entries(std::string executable_content = "#!/bin/sh\necho new\n") {
  // Parents come before their contents. The link's target is relative to the link's own folder, so
  // it still resolves after the bundle is moved to the install path.
  return {directory("update.app"),
          directory("update.app/Contents"),
          directory("update.app/Contents/MacOS"),
          file("update.app/Contents/MacOS/" + std::string(kExecutable), std::move(executable_content), 0755),
          directory("update.app/Contents/Resources"),
          file("update.app/Contents/Resources/new.txt", "new resource"),
          symlink("update.app/Contents/Resources/current", "new.txt")};
}

// An Ed25519 key pair made for one test.
class TestKey {
 public:
  // The two nulls select the default library context and properties. The object owns the key until
  // its destructor.
  TestKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
  ~TestKey() { EVP_PKEY_free(key_); }
  // A copy would hold the same pointer and free the key twice.
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;

  std::string public_pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key_);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // `data` points into the BIO's own buffer and has no terminator, so the text is copied by
    // length before the BIO is freed.
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
  }
  // Two lowercase digits a byte, high half first: 0xa7 gives "a7", and the 32-byte key gives 64
  // digits.
  std::string public_hex() const {
    unsigned char raw[32];
    std::size_t length = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_, raw, &length);
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < length; ++i) {
      hex.push_back(digits[raw[i] >> 4]);
      hex.push_back(digits[raw[i] & 15]);
    }
    return hex;
  }
  std::string private_pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    // No cipher and no passphrase: the key is written unencrypted, so the bundle script can read
    // it from a file without a prompt.
    PEM_write_bio_PrivateKey(bio, key_, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
  }
  Bytes sign(const Bytes& data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 hashes internally, so no digest is named, and the whole message must go through one
    // EVP_DigestSign call instead of a series of updates.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    std::size_t length = 0;
    // With a null output this call only reports the size needed, 64 bytes for Ed25519; the second
    // call fills the buffer.
    EVP_DigestSign(ctx, nullptr, &length, data.data(), data.size());
    Bytes signature(length);
    EVP_DigestSign(ctx, signature.data(), &length, data.data(), data.size());
    EVP_MD_CTX_free(ctx);
    return signature;
  }

 private:
  EVP_PKEY* key_;
};

// Every call a reporter makes, in order.
class RecordingBar final : public shared::progress::ProgressBar<launcher::lang::LangMessage> {
 public:
  void set_message(launcher::lang::LangMessage message) const override { add("message " + message.debug_string()); }
  void set_length(std::uint64_t n) const override { add("length " + std::to_string(n)); }
  // Merging runs keeps the record independent of how the data was split: inc(3) then inc(4) leaves
  // one "inc" and position 7. Any other call in between starts a new "inc".
  void inc(std::uint64_t n) const override {
    // Does not go through `add`: the look at the last call and the push belong under one lock, and
    // `add` would lock this non-recursive mutex again.
    std::lock_guard lock(mutex_);
    position_ += n;
    if (calls_.empty() || calls_.back() != "inc") calls_.push_back("inc");
  }
  void finish() const override { add("finish"); }
  void set_unit(shared::progress::ProgressUnit unit) const override { add("unit " + unit.name); }

  // The calls, a run of `inc` calls written once as "inc".
  std::vector<std::string> calls() const {
    // Returns a copy made under the lock, so the caller can go through it while a reporter still
    // adds calls.
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::uint64_t position() const {
    std::lock_guard lock(mutex_);
    return position_;
  }

 private:
  void add(std::string call) const {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // The overridden methods are const, so what they record has to be mutable.
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
  mutable std::uint64_t position_ = 0;
};

// The records the update module writes.
class LogWatch {
 public:
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
  // Declared last, so the mutex and the vector exist before the listener can be called, and the
  // handle is destroyed before them. The listener keeps `this`, so the object must stay where it
  // is.
  shared::logs::ListenerHandle handle_ = shared::logs::add_listener([this](const shared::logs::Record& r) {
    // Records of other targets are dropped, so tests can check the exact number of messages.
    if (r.target != "launcher::update_app::app") return;
    std::lock_guard lock(mutex_);
    // Gives texts such as "INFO - The new launcher has started", whose beginning the tests
    // compare.
    messages_.push_back(std::string(shared::logs::level_name(r.level)) + " - " + r.message);
  });
};

// An installed bundle in a temporary folder:
//   install/Brelvix Launcher.app/Contents/MacOS/brelvix_launcher  ("old", 0755)
//   install/Brelvix Launcher.app/Contents/Resources/old.txt
// and the launcher's temporary directory temp/. `options` replaces the
// running executable, the temporary directory, the relaunch and the exit
// with these; renames are real.
class FakeInstall {
 public:
  FakeInstall() {
    fs::create_directories(bundle / "Contents/MacOS");
    fs::create_directories(bundle / "Contents/Resources");
    test_support::write_file(executable, "old");
    fs::permissions(executable, fs::perms(0755));
    test_support::write_file(bundle / "Contents/Resources/old.txt", "old resource");
    fs::create_directories(temp);
  }

  // The relaunch and exit functions keep `this`, so the options must not outlive the fixture.
  // Tests may replace single fields afterwards, for instance to make a rename fail.
  update::ReplaceOptions options(std::vector<std::string> args = {"--launch"}) {
    auto o = update::default_replace_options([dir = temp] { return shared::Result<fs::path>(dir); }, std::move(args),
                                             "");
    o.current_executable = [exe = executable] { return shared::Result<fs::path>(exe); };
    o.relaunch = [this](const fs::path& exe, const std::vector<std::string>& args,
                        const std::vector<int>& claim_fds) -> shared::Result<void> {
      relaunched_exe = exe;
      relaunched_claim_fds = claim_fds;
      relaunched_args = args;
      // Read during the call, since the old and the new program share one path: the content shows
      // which of them was in place at that moment.
      relaunched_content = test_support::read_file(exe);
      ++relaunches;
      return {};
    };
    // Counting instead of exiting lets the replacement return to the test, which can then check
    // the result.
    o.exit_program = [this] { ++exits; };
    return o;
  }

  // `archive` as the download leaves it: a file (in the update folder by default).
  fs::path downloaded(const Bytes& archive) {
    const fs::path path = temp / "launcher_update" / "brelvix_launcher_linux.tar.gz";
    // An existing folder is accepted, so a test can call this once for each of its cases.
    fs::create_directories(path.parent_path());
    test_support::write_file(path, std::string(archive.begin(), archive.end()));
    return path;
  }

  // The installed bundle is the old one, whole.
  void expect_old_bundle() const {
    // Holds only while the program is still the constructor's "old" and nothing was relaunched; a
    // test that did either before must restore the content and reset the counters.
    EXPECT_EQ(test_support::read_file(executable), "old");
    EXPECT_TRUE(fs::exists(bundle / "Contents/Resources/old.txt"));
    EXPECT_FALSE(fs::exists(bundle / "Contents/Resources/new.txt"));
    EXPECT_EQ(relaunches, 0);
    EXPECT_EQ(exits, 0);
  }

  // Members are initialized in declaration order and each path below builds on earlier ones, so
  // `root` stays first.
  test_support::TempDir root;
  fs::path bundle = root / "install/Brelvix Launcher.app";
  fs::path executable = bundle / "Contents/MacOS" / kExecutable;
  fs::path temp = root / "temp";
  // The constructor creates neither this folder nor the backup folder, so a test can tell whether
  // the update made them.
  fs::path update_dir = temp / "launcher_update";
  fs::path backup_dir = temp / "launcher_backup";

  // These hold the latest relaunch only; `relaunches` tells how many there were.
  fs::path relaunched_exe;
  std::vector<std::string> relaunched_args;
  std::vector<int> relaunched_claim_fds;
  std::string relaunched_content;
  int relaunches = 0;
  int exits = 0;
};

}  // namespace update_test
