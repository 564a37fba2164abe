/*
 * Encodes a link as a QR code PNG, then decodes that PNG into an OpenGL texture and draws it
 * through ImGui. QrTexture::show encodes and uploads again only when the link differs from the
 * last one; in other frames it just sizes and draws the texture. With a renderer present, the
 * upload needs a current GL context.
 */
#include "gui/qr_code.hpp"

#include <algorithm>

#include <GL/gl.h>
#include <imgui.h>
#include <qrencode.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include <memory>

namespace launcher::gui {

std::optional<std::vector<unsigned char>> qr_code_png(std::string_view text) {
  // The encoder takes a C string, so an embedded NUL would silently cut the link short.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string data(text);
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1),
                                                       &QRcode_free);
  if (!code) return std::nullopt;
  const int modules = code->width;
  // The quiet zone is added on both sides: a code of 21 modules gives (21 + 8) * 8 = 232 pixels.
  const int side = (modules + 2 * kQrQuietModules) * kQrModulePixels;
  std::vector<unsigned char> pixels(static_cast<std::size_t>(side) * side, 255);
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules; ++x) {
      // The lowest bit of a module's byte tells dark from light; the other bits describe the
      // module's role and must be masked off.
      if ((code->data[y * modules + x] & 1) == 0) continue;
      const int left = (x + kQrQuietModules) * kQrModulePixels;
      const int top = (y + kQrQuietModules) * kQrModulePixels;
      for (int py = top; py < top + kQrModulePixels; ++py) {
        std::fill_n(pixels.begin() + static_cast<std::ptrdiff_t>(py) * side + left, kQrModulePixels, 0);
      }
    }
  }
  std::vector<unsigned char> png;
  auto append = [](void* context, void* bytes, int size) {
    auto* out = static_cast<std::vector<unsigned char>*>(context);
    out->insert(out->end(), static_cast<unsigned char*>(bytes), static_cast<unsigned char*>(bytes) + size);
  };
  if (!stbi_write_png_to_func(append, &png, side, side, 1, pixels.data(), side) || png.empty()) return std::nullopt;
  return png;
}

float qr_display_side(int picture_side, float room) {
  // Counts the quiet zone too: 232 pixels are 29 modules.
  const int modules = picture_side / 8;
  if (modules <= 0) return 0;
  // For 29 modules, a room of 100 gives 3 points per module and a side of 87; a room of 10 still
  // gives 1 each, so the picture is then wider than the room. The first test also keeps an
  // infinite room from being converted to int, which would be undefined.
  const int per_module = room >= static_cast<float>(picture_side) ? 8 : std::clamp(static_cast<int>(room / static_cast<float>(modules)), 1, 8);
  return static_cast<float>(modules * per_module);
}

void QrTexture::show(const std::string& link, float room) {
  const bool has_renderer = ImGui::GetIO().BackendRendererName != nullptr;
  if (link_ != link) {
    // Stored before the encoding, so a link that cannot be encoded is not tried again in every
    // frame.
    link_ = link;
    png_ = qr_code_png(link).value_or(std::vector<unsigned char>{});
    ++builds_;
    if (texture_ != 0) {
      glDeleteTextures(1, &texture_);
      texture_ = 0;
    }
    // Reset here so that a link without a picture does not keep the last one's size.
    width_ = height_ = 0;
    if (has_renderer && !png_.empty()) {
      int channels = 0;
      std::unique_ptr<unsigned char, decltype(&stbi_image_free)> rgba(
          stbi_load_from_memory(png_.data(), static_cast<int>(png_.size()), &width_, &height_, &channels, 4),
          &stbi_image_free);
      if (rgba) {
        // The binding found here is put back after the upload, so other GL code in the frame keeps
        // its texture.
        GLint previous = 0;
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
        glGenTextures(1, &texture_);
        glBindTexture(GL_TEXTURE_2D, texture_);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width_, height_, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.get());
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
      } else {
        width_ = height_ = 0;
      }
    }
  }
  if (texture_ == 0 || !has_renderer) return;
  const float side = qr_display_side(width_, room);
  ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(texture_)), ImVec2(side, side));
}

}  // namespace launcher::gui
