#include "icons/icons.hpp"

#include <gtest/gtest.h>

#include <set>

namespace brevanto::icons {
namespace {

struct PngHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int bit_depth = 0;
  int color_type = 0;  // 6: RGBA
};

std::optional<PngHeader> header(std::span<const std::uint8_t> png) {
  static constexpr std::uint8_t k_signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (png.size() < 33 || !std::equal(std::begin(k_signature), std::end(k_signature), png.begin())) return std::nullopt;
  if (std::string_view(reinterpret_cast<const char*>(png.data() + 12), 4) != "IHDR") return std::nullopt;
  auto be32 = [&](std::size_t at) {
    return std::uint32_t{png[at]} << 24 | std::uint32_t{png[at + 1]} << 16 | std::uint32_t{png[at + 2]} << 8 |
           png[at + 3];
  };
  return PngHeader{be32(16), be32(20), png[24], png[25]};
}

void expect_rgba_square(const NamedPng& png, std::uint32_t size) {
  SCOPED_TRACE(std::string(png.name));
  const auto h = header(png.bytes);
  ASSERT_TRUE(h) << "not a PNG";
  EXPECT_EQ(h->width, size);
  EXPECT_EQ(h->height, size);
  EXPECT_EQ(png.size, size);
  EXPECT_EQ(h->bit_depth, 8);
  EXPECT_EQ(h->color_type, 6);
}

TEST(Icons, EveryTrayStyleHasItsOwnIdleAndRunningPicture) {
  const TrayIconStyle styles[] = {TrayIconStyle::Badge,        TrayIconStyle::Mark,   TrayIconStyle::Ghost,
                                  TrayIconStyle::Buddy,        TrayIconStyle::Danger, TrayIconStyle::Danger2,
                                  TrayIconStyle::Ghost2,       TrayIconStyle::FaceId, TrayIconStyle::Saturn,
                                  TrayIconStyle::SaturnClassic};
  std::set<std::vector<std::uint8_t>> distinct;
  for (auto style : styles) {
    for (bool running : {false, true}) {
      const auto& png = tray_png(style, running);
      expect_rgba_square(png, 64);
      distinct.emplace(png.bytes.begin(), png.bytes.end());
    }
  }
  EXPECT_EQ(distinct.size(), 20u) << "two pictures are the same";
  expect_rgba_square(tray_fallback_png(), 32);
  EXPECT_TRUE(tray_idle_is_template(TrayIconStyle::Mark));
  EXPECT_TRUE(tray_idle_is_template(TrayIconStyle::FaceId));
  EXPECT_FALSE(tray_idle_is_template(TrayIconStyle::Badge));
}

TEST(Icons, TheWindowIconComesInEverySizeSmallestFirst) {
  std::vector<std::uint32_t> sizes;
  for (const auto& png : window_icon_pngs()) {
    expect_rgba_square(png, png.size);
    sizes.push_back(png.size);
  }
  EXPECT_EQ(sizes, (std::vector<std::uint32_t>{16, 20, 24, 28, 32, 40, 48, 64, 128, 256}));
}

}  // namespace
}  // namespace brevanto::icons
