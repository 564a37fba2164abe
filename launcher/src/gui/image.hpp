// A picture as 8-bit RGBA pixels, rows from top to bottom.
#pragma once

#include <cstdint>
#include <vector>

namespace launcher::gui {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba{};  // width * height * 4 bytes
};

}  // namespace launcher::gui
