#include <gtest/gtest.h>

#include <thread>

#include "platform/desktop_shell.hpp"

namespace brevanto::platform {
namespace {

TEST(HeadlessShell, AnExitRequestTheHandlerPreventsKeepsTheLoopRunning) {
  auto shell = make_headless_shell();
  std::vector<std::string> seen;
  int requests = 0;
  shell->post([&] { shell->request_exit(7); });
  const int status = shell->run([&](RunEvent& e) {
    if (e.kind == RunEvent::Kind::ExitRequested) {
      seen.push_back("requested " + std::to_string(*e.exit_code));
      if (++requests == 1) {
        e.prevent_exit = true;
        shell->request_exit(0);
      }
    } else {
      seen.push_back("exit " + std::to_string(*e.exit_code));
    }
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"requested 7", "requested 0", "exit 0"}));
}

TEST(HeadlessShell, EmulatesTheWindowSizeWithinItsLimitsAndReportsChanges) {
  auto shell = make_headless_shell();
  std::vector<PhysicalSize> resizes;
  shell->set_window_event_handler([&](const WindowEvent& e) {
    if (auto* r = std::get_if<WindowEvent::Resized>(&e.what)) resizes.push_back(r->size);
  });
  ASSERT_TRUE(shell->set_min_size(LogicalSize{320, 480}).has_value());
  ASSERT_TRUE(shell->set_size(LogicalSize{420, 300}).has_value());  // raised to the minimum height
  EXPECT_EQ(*shell->inner_size(), (PhysicalSize{420, 480}));
  ASSERT_TRUE(shell->set_size(LogicalSize{420, 480}).has_value());  // no change, no event
  ASSERT_TRUE(shell->set_size(LogicalSize{1000, 800}).has_value());
  ASSERT_TRUE(shell->set_max_size(LogicalSize{900, 900}).has_value());  // lowered to the maximum width
  EXPECT_FALSE(shell->set_size(LogicalSize{0, 100}).has_value());
  EXPECT_FALSE(*shell->is_maximized());
  EXPECT_FALSE(shell->open_file_dialog({}).has_value());  // nobody to pick: cancelled
  EXPECT_FALSE(shell->has_file_dialog());

  shell->post([&] { shell->request_exit(0); });
  shell->run([](RunEvent&) {});
  EXPECT_EQ(resizes, (std::vector<PhysicalSize>{{420, 480}, {1000, 800}, {900, 800}}));
}

}  // namespace
}  // namespace brevanto::platform
