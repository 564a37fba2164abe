// The fixtures of the version tests, in tests/shared/version/data.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/temp_dir.hpp"

namespace version_test {

inline std::filesystem::path data_dir() { return std::filesystem::path(BRELVIX_SOURCE_DIR) / "tests/shared/version/data"; }
inline std::string data(std::string_view name) { return test_support::read_file(data_dir() / name); }

}  // namespace version_test
