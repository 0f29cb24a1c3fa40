// Joins the program's background lookup threads when a test binary ends, so
// that none is still ending while the exit handlers run. Included by the
// tests whose code starts such threads.
#pragma once
#include <gtest/gtest.h>

#include <chrono>

#include "base/background_threads.hpp"

namespace brevanto::testing {

class JoinBackgroundThreads : public ::testing::Environment {
 public:
  void TearDown() override {
    EXPECT_TRUE(join_background_threads(std::chrono::seconds(20))) << "background lookups outlived the tests";
  }
};

inline ::testing::Environment* const k_join_background_threads =
    ::testing::AddGlobalTestEnvironment(new JoinBackgroundThreads);

}  // namespace brevanto::testing
