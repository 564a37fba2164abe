// Screenshots of real windows, saved in the build folder's screenshots/.
#pragma once

#include <filesystem>
#include <string>

#include "gui/image.hpp"

namespace test_support {

// Writes `image` as build/screenshots/<name> and returns the path.
std::filesystem::path write_screenshot(const launcher::gui::Image& image, const std::string& name);

// True when more than one colour appears in the picture.
bool is_not_blank(const launcher::gui::Image& image);

}  // namespace test_support
