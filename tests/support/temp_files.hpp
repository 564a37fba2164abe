// The temporary files that downloads and atomic writes leave beside a target
// while they run.
#pragma once

#include <filesystem>
#include <vector>

namespace test_support {

// The temporary files of `target` beside it ("<name>.tmp",
// "<name>.<anything>.tmp"), sorted.
std::vector<std::filesystem::path> temp_files_beside(const std::filesystem::path& target);

}  // namespace test_support
