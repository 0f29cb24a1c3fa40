// The store's data as the rest of the program holds it in memory.
//
// This is the shell's stand-in until the persistent store replaces this file
// with the full record: it keeps only the settings the shell reads at
// start-up and on window close, under the names and defaults of the real
// settings record, so the readers in state.cpp compile unchanged against it.
#pragma once
#include <cstdint>

namespace brevanto {

enum class CaptureMode : std::uint8_t { Off, System, Tun };

struct AppSettings {
  bool close_to_tray = true;
  bool launch_at_login = false;
  bool silent_start = false;
  bool auto_start_proxy = false;
  CaptureMode capture_mode = CaptureMode::Off;
  bool unload_ui_on_tray = true;
};

struct StoreData {
  AppSettings settings;
};

}  // namespace brevanto
