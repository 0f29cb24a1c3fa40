/*
 * Checks what a dying process or a failed task leaves in panic.log. Failures that end the process
 * run in GoogleTest's child processes, while the parent matches their standard error and then
 * reads the file left behind. In the child the folder is set first, if the case wants one, then
 * the hook is installed and the failure provoked. Reading the text out of an exception is tested
 * directly in the parent.
 */
#include "log/panic.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <stdexcept>
#include <thread>

#include "log/app_log.hpp"
#include "support/temp_dir.hpp"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Each case dies in a child process (the log folder is set once per process,
// so every case needs a fresh one) and the record is checked from outside.
TEST(PanicRecordDeathTest, AppendsOneRecordAndStillDiesWithTheUsualReport) {
  struct Case {
    std::string_view name;
    bool configure;
    std::function<void(const fs::path&)> prepare;
    std::function<void()> fail;
    // Matched as a regular expression, hence the escaped parentheses in the cases; an empty one
    // accepts any output.
    const char* report;                 // what the previous handler prints
    std::optional<std::string> record;  // the record's text after the location; none: no record
  };
  // An exception that leaves a std::thread's function ends in std::terminate. Thrown directly in
  // the death test's statement, it would be caught by GoogleTest first.
  const auto in_thread = [](std::function<void()> fn) { return [fn] { std::thread(fn).join(); }; };
  const Case cases[] = {
      {"exception escaping a thread", true, nullptr, in_thread([] { throw std::runtime_error("boom 42"); }),
       "what\\(\\):  boom 42", "boom 42"},
      {"payload that is not text", true, nullptr, in_thread([] { throw 42; }), "instance of 'int'",
       "non-string panic payload"},
      {"abort", true, nullptr, [] { std::abort(); }, "", "fatal signal SIGABRT (abort)"},
      {"before the log folder is known", false, nullptr, in_thread([] { throw std::runtime_error("early"); }),
       "what\\(\\):  early", std::nullopt},
      {"record cannot be written", true, [](const fs::path& dir) { fs::create_directories(dir / "panic.log"); },
       in_thread([] { throw std::runtime_error("unwritable"); }), "what\\(\\):  unwritable", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.prepare) c.prepare(dir.path());
    EXPECT_DEATH(
        {
          if (c.configure) configure_app_log(dir.path());
          install_panic_hook();
          install_panic_hook();
          c.fail();
        },
        c.report);
    const auto file = dir / "panic.log";
    if (!c.record) {
      // Also holds where panic.log is a directory, which prepare puts there to make the write
      // fail.
      EXPECT_FALSE(fs::is_regular_file(file));
      continue;
    }
    const std::string text = testing::read_file(file);
    // The hook is installed twice, and an uncaught exception normally ends in abort(), whose
    // SIGABRT gets a record of its own in the plain abort case. A count of one shows that neither
    // adds a second record.
    EXPECT_EQ(count_of(text, " [panic] ["), 1u) << text;
    EXPECT_NE(text.find("] " + *c.record + "\n"), std::string::npos) << text;
    // A backtrace follows the first line, one frame per line, and a blank line ends the record.
    EXPECT_GE(count_of(text, "\n"), 4u) << text;
    EXPECT_TRUE(text.ends_with("\n\n")) << text;
    EXPECT_NE(text.find("[0x"), std::string::npos) << text;
  }
}

TEST(PanicRecordDeathTest, RecordsATaskFailureWithTheBoundarysLocation) {
  TempDir dir;
  // Exit code 0 shows that report_task_panic() returns instead of ending the process. No hook is
  // installed here, so the call itself writes the record, with its caller's location.
  EXPECT_EXIT(
      {
        configure_app_log(dir.path());
        report_task_panic(std::make_exception_ptr(std::string("task broke")));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "task panicked at .*panic_test.cpp:[0-9]+:[0-9]+:\ntask broke");
  const std::string text = testing::read_file(dir / "panic.log");
  EXPECT_NE(text.find(" [panic] ["), std::string::npos);
  EXPECT_NE(text.find("panic_test.cpp:"), std::string::npos);
  EXPECT_NE(text.find("] task broke\n"), std::string::npos);
}

TEST(PanicMessage, ReadsTextPayloadsOnly) {
  EXPECT_EQ(panic_message(std::make_exception_ptr(std::logic_error("logic"))), "logic");
  EXPECT_EQ(panic_message(std::make_exception_ptr(std::string("built"))), "built");
  // The literal is held as a const char*, the third kind of text read; an int or a null pointer
  // gives the fixed placeholder.
  EXPECT_EQ(panic_message(std::make_exception_ptr("fixed")), "fixed");
  EXPECT_EQ(panic_message(std::make_exception_ptr(7)), "non-string panic payload");
  EXPECT_EQ(panic_message(nullptr), "non-string panic payload");
}

}  // namespace
}  // namespace brevanto
