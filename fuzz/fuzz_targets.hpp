// The fuzz targets compiled into fuzz_replay, by name.
#pragma once

#include <cstddef>
#include <cstdint>

struct FuzzTarget {
  const char* name;
  int (*run)(const std::uint8_t* data, std::size_t size);
};

// The targets, ended by one whose name is null.
const FuzzTarget* fuzz_targets_begin();
