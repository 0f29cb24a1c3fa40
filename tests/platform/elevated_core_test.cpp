#include <gtest/gtest.h>

#include "platform/elevator.hpp"
#include "support/fake_elevator.hpp"

namespace brevanto::platform {
namespace {

using namespace std::chrono_literals;

TEST(ElevatedCore, StopForcesAHelperThatIgnoresItsClosedPipeAndReportsOneThatCannotBeEnded) {
  testing::FakeElevator elevator;
  auto core = elevator.start({"/opt/brevanto", "/d/bin/sing-box", "/d/config/active.json", "/d/logs"}, 1s);
  ASSERT_TRUE(core);
  EXPECT_EQ(elevator.launches.at(0).config, "/d/config/active.json");
  // The helper did not go when its pipe closed; it is signalled instead.
  auto forced = (*core)->stop(10ms);
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_TRUE(elevator.helpers[0]->stopped);

  auto stuck = elevator.start({}, 1s);
  ASSERT_TRUE(stuck);
  elevator.helpers[1]->ignore_stop = true;  // root's helper: our signals do not reach it
  auto failed = (*stuck)->stop(10ms);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "core did not exit");
}

}  // namespace
}  // namespace brevanto::platform
