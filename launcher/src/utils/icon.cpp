/*
 * Decodes the embedded PNG with stb_image into an image that owns its pixels, and attaches that
 * image to the window options.
 */
#include "utils/icon.hpp"

#include <stb_image.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace launcher::utils {

shared::Result<gui::Image> decode_icon(std::span<const unsigned char> png) {
  // stb_image takes the length as an int, so a larger size would not survive the cast below.
  if (png.size() > static_cast<std::size_t>(INT_MAX)) {
    return shared::fail(shared::Error::text("image too large").context("Failed to open icon path"));
  }
  int width = 0, height = 0, channels = 0;
  // The final 4 asks for four channels whatever the file holds, and the deleter frees the buffer
  // on each way out.
  std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> pixels(
      stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &width, &height, &channels, 4),
      &stbi_image_free);
  if (!pixels) {
    const char* reason = stbi_failure_reason();
    return shared::fail(shared::Error::text(reason ? reason : "unknown image format").context("Failed to open icon path"));
  }
  gui::Image image;
  image.width = width;
  image.height = height;
  // Widened before multiplying so that the product is not computed as an int; a 2 by 2 image
  // copies 16 bytes.
  image.rgba.assign(pixels.get(), pixels.get() + static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  return image;
}

gui::WindowOptions add_icon(gui::WindowOptions options) {
  auto icon = decode_icon(resources::window_icon_png());
  if (!icon) {
    std::fprintf(stderr, "%s\n", icon.error().joined().c_str());
    std::exit(1);
  }
  options.icon = std::make_shared<const gui::Image>(std::move(*icon));
  return options;
}

}  // namespace launcher::utils
