/*
 * Saves RGBA pixels as a PNG in the build folder and checks pictures for variation.
 */
#include "support/screenshot.hpp"

#include <stb_image_write.h>

#include <cstring>

namespace test_support {

std::filesystem::path write_screenshot(const launcher::gui::Image& image, const std::string& name) {
  const auto dir = std::filesystem::path(BRELVIX_BINARY_DIR) / "screenshots";
  std::filesystem::create_directories(dir);
  const auto path = dir / name;
  stbi_write_png(path.c_str(), image.width, image.height, 4, image.rgba.data(), image.width * 4);
  return path;
}

bool is_not_blank(const launcher::gui::Image& image) {
  // Two pixels of 4 bytes are the least that can differ; the loop compares each later pixel with
  // the first, alpha included.
  if (image.rgba.size() < 8) return false;
  for (std::size_t i = 4; i + 4 <= image.rgba.size(); i += 4) {
    if (std::memcmp(&image.rgba[i], &image.rgba[0], 4) != 0) return true;
  }
  return false;
}

}  // namespace test_support
