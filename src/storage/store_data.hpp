// The store's data as the rest of the program holds it in memory.
//
// This is the shell's stand-in until the persistent store replaces this file
// with the full record: it keeps only the settings, as the real settings
// record, so the readers in state.cpp compile unchanged against it.
#pragma once
#include "domain/settings.hpp"

namespace brevanto {

struct StoreData {
  AppSettings settings;
};

}  // namespace brevanto
