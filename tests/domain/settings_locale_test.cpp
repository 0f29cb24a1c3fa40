#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "domain/settings.hpp"

namespace brevanto {
namespace {

// The first of LC_ALL, LC_MESSAGES, LANG that is set decides; only English
// and Chinese are taken, anything else keeps the default.
TEST(LocaleFromEnvironment, TheFirstSetVariableDecidesEnglishOrChineseOnly) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> locale;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"LANG", "en_US.UTF-8"}}, "en"},
      {{{"LANG", "en"}}, "en"},
      {{{"LANG", "EN_gb"}}, "en"},
      {{{"LANG", "zh_CN.UTF-8"}}, "zh"},
      {{{"LANG", "zh_TW.Big5"}}, "zh"},
      {{{"LANG", "C.UTF-8"}}, std::nullopt},
      {{{"LANG", "POSIX"}}, std::nullopt},
      {{{"LANG", "de_DE.UTF-8"}}, std::nullopt},
      {{{"LANG", "eng"}}, std::nullopt},
      {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "zh_CN.UTF-8"}}, "zh"},
      {{{"LANG", "zh_CN.UTF-8"}, {"LC_MESSAGES", "en_US"}, {"LC_ALL", "C"}}, std::nullopt},
      {{{"LANG", "zh_CN.UTF-8"}, {"LC_ALL", ""}}, "zh"},  // empty counts as unset
      {{{"LC_ALL", "en_US@euro"}}, "en"},
  };
  for (const auto& c : cases) {
    const auto got = locale_from_environment([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    std::string what;
    for (const auto& [k, v] : c.env) what += k + "=" + v + " ";
    EXPECT_EQ(got, c.locale) << what;
  }
}

}  // namespace
}  // namespace brevanto
