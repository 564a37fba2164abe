// The window icon, embedded in the program.
#pragma once

#include <cstdint>
#include <span>

#include "error.hpp"
#include "gui/image.hpp"
#include "gui/window.hpp"

namespace resources {
std::span<const unsigned char> window_icon_png();
}

namespace launcher::utils {

// Decodes a PNG into 8-bit RGBA (a grey image gives its grey in red, green and
// blue, and alpha 255). Fails with "Failed to open icon path" and the decoder's
// reason.
shared::Result<gui::Image> decode_icon(std::span<const unsigned char> png);

// `options` with the program's icon, decoded afresh, replacing any icon they
// had. An icon that cannot be decoded stops the program.
gui::WindowOptions add_icon(gui::WindowOptions options);

}  // namespace launcher::utils
