/*
 * Checks the QR picture made from a link by reading it back: the PNG is decoded with stb_image to
 * check its module grid, then handed to the zbarimg program, which has to be on the PATH, to get
 * the link again. Further tests cover the longest link that fits, the reuse of a picture while the
 * link stays the same, and the size it is shown at.
 */
#include "gui/qr_code.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <stb_image.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/temp_dir.hpp"

namespace {

using launcher::gui::qr_code_png;

struct Decoded {
  int width = 0, height = 0, channels = 0;
  std::vector<unsigned char> pixels;
};

Decoded decode(const std::vector<unsigned char>& png) {
  Decoded d;
  // The last argument asks for one channel of output whatever the file holds, while channels still
  // reports the file's own count, which the test compares with 1. If decoding fails, pixels stays
  // empty.
  unsigned char* p = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &d.width, &d.height, &d.channels, 1);
  if (p) d.pixels.assign(p, p + static_cast<std::size_t>(d.width) * d.height);
  stbi_image_free(p);
  return d;
}

// What zbarimg reads from the picture (raw, without its "QR-Code:" prefix).
std::string zbar_read(const std::vector<unsigned char>& png) {
  test_support::TempDir dir;
  const auto path = dir.path() / "qr.png";
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // zbarimg opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  const std::string command = "zbarimg --quiet --raw -Sdisable -Sqrcode.enable '" + path.string() + "' 2>/dev/null";
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
  std::string out;
  std::array<char, 512> buffer{};
  while (pipe && std::fgets(buffer.data(), buffer.size(), pipe.get())) out += buffer.data();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(QrCode, PictureHasTheModuleGridAndReadsBackAsTheLink) {
  struct Case {
    std::string link;
    int version;
  };
  const std::vector<Case> cases = {
      {"https://www.microsoft.com/link?otc=AB12CD34", 3},
      {"http://127.0.0.1:8080/device?otc=A+B%26&x=" + std::string(100, 'q'), 8},
      {"https://example.com/Привет", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto png = qr_code_png(c.link);
    ASSERT_TRUE(png.has_value());
    const Decoded d = decode(*png);
    EXPECT_EQ(d.channels, 1);  // greyscale PNG
    // With 4 quiet modules on each edge and 8 pixels per module, version 3 has 17 + 4 * 3 = 29
    // modules and a side of (29 + 8) * 8 = 296 pixels.
    const int n = 17 + 4 * c.version;
    EXPECT_EQ(d.width, (n + 8) * 8);
    EXPECT_EQ(d.height, (n + 8) * 8);
    // Quiet zone white; the top-left finder pattern starts black at module 4.
    EXPECT_EQ(d.pixels[0], 255);
    EXPECT_EQ(d.pixels[static_cast<std::size_t>(31) * d.width + 31], 255);
    EXPECT_EQ(d.pixels[static_cast<std::size_t>(32) * d.width + 32], 0);
    for (unsigned char p : d.pixels) ASSERT_TRUE(p == 0 || p == 255);
    EXPECT_EQ(zbar_read(*png), c.link);
  }
}

TEST(QrCode, LinkTooLongForVersion40GivesNoPicture) {
  EXPECT_TRUE(qr_code_png("https://h/" + std::string(2321, '~')).has_value());  // 2331 bytes fit
  EXPECT_FALSE(qr_code_png("https://h/" + std::string(2322, '~')).has_value());
  EXPECT_FALSE(qr_code_png("https://h/" + std::string(5000, '~')).has_value());
}

TEST(QrCode, TextureIsRebuiltOnlyWhenTheLinkChanges) {
  // Headless: no renderer, so no texture, but the picture is kept per link.
  IMGUI_CHECKVERSION();
  ImGuiContext* context = ImGui::CreateContext();
  launcher::gui::QrTexture qr;
  qr.show("https://a.example/1");
  const auto first = qr.png();
  qr.show("https://a.example/1");
  EXPECT_EQ(qr.builds(), 1);
  qr.show("https://a.example/2");
  EXPECT_EQ(qr.builds(), 2);
  EXPECT_NE(qr.png(), first);
  EXPECT_EQ(qr.png(), qr_code_png("https://a.example/2").value());
  ImGui::DestroyContext(context);
}

TEST(QrCode, DisplaySideShrinksByWholePixelsPerModule) {
  // A version-13 code: 69 modules and the quiet zone, 77 x 8 = 616 pixels.
  struct Case {
    float room;
    float side;
  };
  // The side is a multiple of 77 and does not grow past the picture's own 616. For a room of 615,
  // 7 whole pixels fit per module, so 7 * 77 = 539. A room of 10 still gets one pixel per module,
  // 77, although that is wider than the room.
  for (auto [room, side] : {Case{1000, 616}, Case{616, 616}, Case{615, 539}, Case{240, 231}, Case{231, 231},
                            Case{100, 77}, Case{10, 77}}) {
    EXPECT_EQ(launcher::gui::qr_display_side(616, room), side) << room;
  }
  EXPECT_EQ(launcher::gui::qr_display_side(0, 100), 0);
}

}  // namespace
