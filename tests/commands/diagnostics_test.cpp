/*
 * Checks that a chain diagnosis is refused with the right text when the chain is unknown or no
 * core is running.
 */
#include "commands/diagnostics.hpp"

#include <gtest/gtest.h>

#include "app/state.hpp"
#include "support/background_threads_env.hpp"
#include "support/json_read.hpp"
#include "support/temp_dir.hpp"

namespace brevanto::commands {
namespace {

TEST(DiagnoseChain, RefusesBeforeAnyTestRuns) {
  struct Case {
    const char* name;
    std::string core_type;
    std::string chain_id;
    std::string error;
  };
  // The first case breaks both conditions and gets the text for the unknown chain, which shows
  // that the chain is looked up before the core is checked.
  const Case cases[] = {
      {"unknown chain, even with no core", "singbox", "chain-missing", "链路不存在"},
      {"no core running under Xray either", "xray", "chain-1", "内核未运行，请先启动代理后再诊断"},
      {"no core running", "singbox", "chain-1", "内核未运行，请先启动代理后再诊断"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds its own folder and state, so none sees another's core type.
    testing::TempDir dir;
    StoreData store;
    store.chains = {ProxyChain{.id = "chain-1", .name = "c"}};
    store.settings.core_type = c.core_type;
    AppState state(dir.path(), std::nullopt, store);
    auto args = testing::parse_value(R"({"chainId":")" + c.chain_id + R"("})");
    EXPECT_EQ(diagnose_chain(state, args), CommandResult(std::unexpected(c.error)));
  }
}

}  // namespace
}  // namespace brevanto::commands
