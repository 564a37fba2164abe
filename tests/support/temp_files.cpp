/*
 * Scans the target's own directory, not its subdirectories; an unreadable directory yields an
 * empty list.
 */
#include "support/temp_files.hpp"

#include <algorithm>
#include <string>
#include <system_error>

namespace test_support {

std::vector<std::filesystem::path> temp_files_beside(const std::filesystem::path& target) {
  std::vector<std::filesystem::path> found;
  const std::string prefix = target.filename().string() + ".";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The prefix's dot may double as the dot of ".tmp": for "a", "a.tmp" has exactly 2 + 3
    // characters.
    if (name.size() >= prefix.size() + 3 && name.starts_with(prefix) && name.ends_with(".tmp")) found.push_back(it->path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace test_support
