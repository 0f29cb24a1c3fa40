// The fuzz targets compiled into fuzz_replay, by name.
#pragma once

#include <cstddef>
#include <cstdint>

using FuzzEntry = int (*)(const std::uint8_t* data, std::size_t size);

struct FuzzTarget {
  const char* name;
  FuzzEntry run;
};

// The targets, ended by one whose name is null.
const FuzzTarget* fuzz_targets_begin();
