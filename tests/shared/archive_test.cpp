#include "archive.hpp"

#include <archive.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "shared/java/download_fixture.hpp"
#include "support/sparse_tar.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::ArchiveEntry;
using test_support::make_archive;

struct ReadDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

class ArchiveExtract : public ::testing::Test {
 protected:
  void SetUp() override {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    fs::create_directories(target);
  }

  // `bytes` (tar, tar.gz or zip) unpacked below the target with a cap of `max_bytes`.
  shared::Result<void> extract(const std::string& bytes, std::uint64_t max_bytes = shared::archive::GiB) {
    std::unique_ptr<struct archive, ReadDeleter> in(archive_read_new());
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    archive_read_support_format_zip(in.get());
    EXPECT_EQ(archive_read_open_memory(in.get(), bytes.data(), bytes.size()), ARCHIVE_OK);
    shared::archive::ExtractOptions options;
    options.max_bytes = max_bytes;
    options.archive_name = "the test archive";
    return shared::archive::extract(in.get(), target, options);
  }
  fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

  test_support::TempDir dir;
  fs::path target = dir / "target";
};

TEST_F(ArchiveExtract, SparseFilesAreRefused) {
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "tar.gz" : "tar");
    auto unpacked = extract(test_support::sparse_tar("holes", std::int64_t{1} << 30, gzip));
    ASSERT_FALSE(unpacked);
    EXPECT_EQ(unpacked.error().to_string(),
              "Refusing \"holes\" in the test archive: sparse files are not unpacked");
    EXPECT_FALSE(fs::exists(target / "holes"));
  }
}

// The cap counts the bytes written from the whole archive, not per file.
TEST_F(ArchiveExtract, BytesPastTheCapFailTheUnpacking) {
  const std::vector<ArchiveEntry> entries = {
      {.name = "a", .content = std::string(600, 'a')},
      {.name = "b", .content = std::string(600, 'b')},
  };
  for (const std::string type : {"tar.gz", "zip"}) {
    SCOPED_TRACE(type);
    const std::string archive = make_archive(type, entries);
    auto refused = extract(archive, 1000);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Refusing the test archive: its files hold more than 1000 bytes");
    fs::remove_all(target);
    fs::create_directories(target);
    auto fits = extract(archive, 1200);
    ASSERT_TRUE(fits) << fits.error().detailed();
    EXPECT_EQ(fs::file_size(target / "b"), 600u);
  }
}

// A ustar header for the file `name` that records `size` bytes, then only
// `data` and the end: a few bytes of archive that announce a large file.
std::string tar_recording(const std::string& name, std::uint64_t size, const std::string& data) {
  std::string header(512, '\0');
  header.replace(0, name.size(), name);
  auto octal = [&](std::size_t at, std::size_t width, std::uint64_t value) {
    std::string digits = fmt::format("{:0{}o}", value, width - 1);
    header.replace(at, digits.size(), digits);
  };
  octal(100, 8, 0644);
  octal(108, 8, 0);
  octal(116, 8, 0);
  octal(124, 12, size);
  octal(136, 12, 1700000000);
  header[156] = '0';
  header.replace(257, 6, std::string("ustar\0", 6));
  header.replace(263, 2, "00");
  header.replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char c : header) sum += c;
  octal(148, 7, sum);
  std::string padded = data;
  padded.resize((data.size() + 511) / 512 * 512, '\0');
  return header + padded + std::string(1024, '\0');
}

// A file counts at its recorded length before a byte of it is written (the
// writer would extend it to that length): one that records more than the
// cap is refused at its header, even when its data never comes.
TEST_F(ArchiveExtract, AFileWhoseRecordedLengthPassesTheCapIsRefusedAtOnce) {
  auto refused = extract(tar_recording("big", 5000, std::string(512, 'b')), 1000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Refusing the test archive: its files hold more than 1000 bytes");
  EXPECT_FALSE(fs::exists(target / "big"));
  auto fits = extract(tar_recording("small", 600, std::string(600, 's')), 1000);
  ASSERT_TRUE(fits) << fits.error().detailed();
  EXPECT_EQ(fs::file_size(target / "small"), 600u);
}

// "./" (and ".") name the target itself: skipped, so the target keeps its
// mode; folders the archive makes keep the owner's read, write and search bits.
TEST_F(ArchiveExtract, TheTargetKeepsItsModeAndFoldersStayUsable) {
  fs::permissions(target, fs::perms(0750));
  const std::vector<ArchiveEntry> entries = {
      {.name = "./", .mode = 0, .directory = true},
      {.name = "top/", .mode = 0, .directory = true},
      {.name = "top/inner/", .mode = 0555, .directory = true},
      {.name = "top/inner/file", .content = "x", .mode = 0640},
      {.name = ".", .mode = 0, .directory = true},
  };
  for (const std::string type : {"tar.gz", "zip"}) {
    SCOPED_TRACE(type);
    auto unpacked = extract(make_archive(type, entries));
    ASSERT_TRUE(unpacked) << unpacked.error().detailed();
    EXPECT_EQ(mode_of(target), fs::perms(0750));
    EXPECT_EQ(mode_of(target / "top"), fs::perms(0700));
    EXPECT_EQ(mode_of(target / "top" / "inner"), fs::perms(0755));
    EXPECT_EQ(mode_of(target / "top" / "inner" / "file"), fs::perms(0640));
    EXPECT_EQ(test_support::read_file(target / "top" / "inner" / "file"), "x");
    fs::remove_all(target / "top");
  }
}

TEST_F(ArchiveExtract, NamesThatLeaveTheTargetAreRefused) {
  struct Case {
    std::string name;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/tmp/brelvix-archive-test-evil", "Path is absolute"},
      {"a/../../evil", "Path contains '..'"},
      {"..", "Path contains '..'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto unpacked = extract(make_archive("tar.gz", {{.name = c.name, .content = "x"}}));
    ASSERT_FALSE(unpacked);
    EXPECT_EQ(unpacked.error().to_string(),
              "Failed to unpack \"" + c.name + "\" from the test archive: " + c.error);
  }
  EXPECT_FALSE(fs::exists("/tmp/brelvix-archive-test-evil"));
  EXPECT_FALSE(fs::exists(dir / "evil"));
}

}  // namespace
