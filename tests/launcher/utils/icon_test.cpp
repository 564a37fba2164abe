/*
 * Checks that the embedded window icon is decoded to RGBA and put into the window options, and
 * that bytes which are no image give an error. One test goes through add_icon and looks at the
 * built-in picture; the other hands decode_icon a tiny PNG with known pixels, then a broken one.
 */
#include "utils/icon.hpp"

#include <gtest/gtest.h>
#include <stb_image_write.h>

#include <set>
#include <vector>

namespace {

using launcher::utils::add_icon;
using launcher::utils::decode_icon;

TEST(Icon, AddIconSetsTheEmbeddedGreyImageAsRgbaAndKeepsTheOtherOptions) {
  launcher::gui::WindowOptions options{.title = "Brelvix Launcher", .width = 670, .height = 450, .resizable = false};
  auto old_icon = std::make_shared<const launcher::gui::Image>();
  options.icon = old_icon;

  const auto with_icon = add_icon(options);
  EXPECT_EQ(with_icon.title, "Brelvix Launcher");
  EXPECT_EQ(with_icon.width, 670);
  EXPECT_FALSE(with_icon.resizable);
  ASSERT_NE(with_icon.icon, nullptr);
  // old_icon is still held here, so its address cannot be reused and differing pointers prove that
  // the icon was replaced.
  ASSERT_NE(with_icon.icon, old_icon);
  const auto& icon = *with_icon.icon;
  EXPECT_EQ(icon.width, 512);
  EXPECT_EQ(icon.height, 512);
  ASSERT_EQ(icon.rgba.size(), 512u * 512u * 4u);
  std::set<int> greys;
  bool grey_opaque = true;
  // Steps one pixel at a time, four bytes each: grey means equal red, green and blue, and opaque
  // means alpha 255.
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    grey_opaque = grey_opaque && icon.rgba[i] == icon.rgba[i + 1] && icon.rgba[i] == icon.rgba[i + 2] &&
                  icon.rgba[i + 3] == 255;
    greys.insert(icon.rgba[i]);
  }
  EXPECT_TRUE(grey_opaque);
  EXPECT_GE(greys.size(), 4u);  // a picture, not a flat square

  // Decoded afresh on each call.
  const auto again = add_icon({});
  ASSERT_NE(again.icon, nullptr);
  EXPECT_NE(again.icon, with_icon.icon);
  EXPECT_EQ(again.icon->rgba, icon.rgba);
}

TEST(Icon, DecodeConvertsToRgbaAndReportsUndecodableBytes) {
  // A 2 x 1 grey PNG made here.
  const unsigned char grey[] = {10, 200};
  std::vector<unsigned char> png;
  // The writer may deliver the PNG in several pieces, so the callback appends. It takes a plain
  // function pointer, hence no captures, and png arrives through the context argument.
  stbi_write_png_to_func(
      [](void* out, void* data, int size) {
        auto* bytes = static_cast<unsigned char*>(data);
        static_cast<std::vector<unsigned char>*>(out)->insert(static_cast<std::vector<unsigned char>*>(out)->end(),
                                                              bytes, bytes + size);
      },
      &png, 2, 1, 1, grey, 2);
  const auto decoded = decode_icon(png);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().joined();
  EXPECT_EQ(decoded->width, 2);
  EXPECT_EQ(decoded->height, 1);
  // Each grey value is repeated for the three colours and gets full alpha: 10 becomes 10, 10, 10,
  // 255.
  EXPECT_EQ(decoded->rgba, (std::vector<std::uint8_t>{10, 10, 10, 255, 200, 200, 200, 255}));

  // Starts like a PNG, but the signature breaks off after the fourth byte.
  const unsigned char garbage[] = {0x89, 'P', 'N', 'G', 0, 1, 2, 3};
  const auto failed = decode_icon(garbage);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "Failed to open icon path");
  EXPECT_TRUE(failed.error().joined().starts_with("Failed to open icon path: ")) << failed.error().joined();
}

}  // namespace
