// File systems a test mounts for itself (it runs as root): a tmpfs, or an
// ext4 image on a loop device; each is unmounted when the object goes. A
// machine where mounting is impossible gives none, with the reason.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace test_support {

class TestMount {
 public:
  // A tmpfs of `megabytes` at `at` (made when missing).
  static std::optional<TestMount> tmpfs(const std::filesystem::path& at, int megabytes, std::string& why);
  // An empty ext4 file system of `megabytes` in the image file `image`, mounted at `at`.
  static std::optional<TestMount> ext4_image(const std::filesystem::path& image, const std::filesystem::path& at,
                                             int megabytes, std::string& why);
  TestMount(TestMount&& other) noexcept;
  TestMount& operator=(TestMount&& other) noexcept;
  ~TestMount();

  const std::filesystem::path& path() const { return at_; }

 private:
  explicit TestMount(std::filesystem::path at) : at_(std::move(at)) {}
  std::filesystem::path at_;
};

// Fills the file system that holds `dir` to its last block with the file
// <dir>/filler, so that nothing more (not even a folder) can be made there.
// False when it could not even start.
bool fill_file_system(const std::filesystem::path& dir);

}  // namespace test_support
