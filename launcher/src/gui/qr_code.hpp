// The QR code of a link as a PNG picture, and its texture for the window.
//
//   auto png = qr_code_png("https://example.com/?otc=AB12");   // none when too long
//   qr_texture.show(link);   // in a frame: the picture of `link` (rebuilt only when the link changes)
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace launcher::gui {

inline constexpr int kQrModulePixels = 8;
inline constexpr int kQrQuietModules = 4;

// The QR code of `text` (error correction level M, the smallest version that
// holds it, segments chosen by the encoder's optimiser) as an 8-bit greyscale
// PNG: 8 x 8 pixels per module, a quiet zone of 4 modules, dark 0, light 255.
// None when the text does not fit version 40 or encoding fails.
std::optional<std::vector<unsigned char>> qr_code_png(std::string_view text);

// The side at which a picture of `picture_side` pixels (8 per module) is
// drawn in `room` points: whole pixels per module, at most its own 8 and at
// least 1, so that a long link's picture still leaves room below it.
float qr_display_side(int picture_side, float room);

// An OpenGL texture of a PNG, cached for one key. GUI thread only.
class QrTexture {
 public:
  QrTexture() = default;
  QrTexture(const QrTexture&) = delete;
  QrTexture& operator=(const QrTexture&) = delete;
  QrTexture(QrTexture&& other) noexcept { *this = std::move(other); }
  QrTexture& operator=(QrTexture&& other) noexcept {
    link_ = std::exchange(other.link_, std::nullopt);
    png_ = std::exchange(other.png_, {});
    texture_ = std::exchange(other.texture_, 0u);
    width_ = std::exchange(other.width_, 0);
    height_ = std::exchange(other.height_, 0);
    builds_ = other.builds_;
    return *this;
  }
  // The texture is left to the GL context, which may be gone at this point.
  ~QrTexture() = default;

  // Draws the QR picture of `link` as an image at its own size, or smaller
  // to fit `room` points (qr_display_side); rebuilds the texture only when the
  // link changed. Without a renderer (headless frames) or without a picture,
  // draws nothing.
  void show(const std::string& link, float room = std::numeric_limits<float>::infinity());

  // The PNG of the current link (empty when it has none) and how often a picture was built.
  const std::vector<unsigned char>& png() const { return png_; }
  int builds() const { return builds_; }

 private:
  std::optional<std::string> link_;
  std::vector<unsigned char> png_;
  unsigned int texture_ = 0;
  int width_ = 0;
  int height_ = 0;
  int builds_ = 0;
};

}  // namespace launcher::gui
