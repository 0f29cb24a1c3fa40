// The generated table of the program's pictures (see tools/render-icons).
// Use icons.hpp; this is its raw material.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

namespace brevanto::icons {

struct NamedPng {
  std::string_view name;  // "tray-<style>-idle", "tray-<style>-running", "tray-fallback", "window-<size>"
  unsigned size;          // width and height in pixels
  std::span<const std::uint8_t> bytes;
};

std::span<const NamedPng> generated_pngs();

}  // namespace brevanto::icons
