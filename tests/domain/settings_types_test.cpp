/*
 * Checks the parsers that turn free text into settings enumerations. Each one ignores ASCII case,
 * compares the whole text with its names and aliases, and returns nullopt for the rest, so the
 * caller decides what an unknown text means.
 */
#include "domain/settings_types.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace brevanto {
namespace {

// Trimming covers blanks beyond ASCII: the ideographic space, the no-break space and the newline
// around tun all go. A text with nothing left after trimming gives nullopt, just like an empty
// one.
TEST(ParseCaptureMode, TrimsUnicodeSpaceAndFoldsAsciiCaseOnly) {
  struct Case {
    std::string_view text;
    std::optional<CaptureMode> mode;
  };
  const Case cases[] = {
      {"off", CaptureMode::Off},
      {"System", CaptureMode::System},
      {"TUN", CaptureMode::Tun},
      {" tun", CaptureMode::Tun},
      {"\u3000tun\u00a0\n", CaptureMode::Tun},
      {"\uff34\uff35\uff2e", std::nullopt},  // full-width capitals are not folded
      {"tun0", std::nullopt},
      {"proxy", std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_capture_mode(c.text), c.mode);
  }
}

// The digits 0 and 1 are aliases, not indexes: 2 is refused although Kernel is the third mode.
TEST(ParseAutoSelectMode, AcceptsEveryAliasAndNothingElse) {
  using A = AutoSelectMode;
  struct Case {
    std::string_view text;
    std::optional<A> mode;
  };
  const Case cases[] = {
      {"0", A::Off},          {"off", A::Off},        {"NONE", A::Off},    {"false", A::Off},     {"Manual", A::Off},
      {"1", A::Smart},        {"app", A::Smart},      {"TRUE", A::Smart},  {" Smart ", A::Smart}, {"core", A::Kernel},
      {"KERNEL", A::Kernel},  {"URLTEST", A::Kernel}, {"2", std::nullopt}, {"", std::nullopt},    {"   ", std::nullopt},
      {"smar", std::nullopt}, {"auto", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_auto_select_mode(c.text), c.mode);
  }
}

// Trimming touches the ends alone, so the blank inside "rule s" stays and the text is refused.
TEST(ParseOutboundMode, TakesThePluralRulesAndNothingElse) {
  using O = OutboundMode;
  struct Case {
    std::string_view text;
    std::optional<O> mode;
  };
  const Case cases[] = {
      {"rule", O::Rule},       {" RULES ", O::Rule},      {"  Global\t", O::Global}, {"direct", O::Direct},
      {"", std::nullopt},      {"proxy", std::nullopt},   {"rule s", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_outbound_mode(c.text), c.mode);
  }
}

// saturn_classic may be written with a hyphen for the underscore but not with a blank. Aliases
// belong to one parser each: app means Saturn here but Smart in parse_auto_select_mode, so the
// tables cannot be merged.
TEST(ParseTrayIconStyle, AcceptsEveryNameAndOlderAlias) {
  using T = TrayIconStyle;
  struct Case {
    std::string_view text;
    std::optional<T> style;
  };
  const Case cases[] = {
      {"badge", T::Badge},
      {"tile", T::Badge},
      {"black", T::Badge},
      {"mark", T::Mark},
      {"flat", T::Mark},
      {"white", T::Mark},
      {"legacy", T::Mark},
      {"transparent", T::Mark},
      {"ghost", T::Ghost},
      {"buddy", T::Buddy},
      {"cool", T::Buddy},
      {"head", T::Buddy},
      {"Laoyou", T::Buddy},
      {"danger", T::Danger},
      {"alert", T::Danger},
      {"warning", T::Danger},
      {"danger2", T::Danger2},
      {"ghost2", T::Ghost2},
      {"faceid", T::FaceId},
      {"face", T::FaceId},
      {"smile", T::FaceId},
      {"saturn", T::Saturn},
      {"planet", T::Saturn},
      {"APP", T::Saturn},
      {"saturn_classic", T::SaturnClassic},
      {"Saturn-Classic", T::SaturnClassic},
      {"FaceNew", T::SaturnClassic},
      {"saturn classic", std::nullopt},
      {"danger3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_tray_icon_style(c.text), c.style);
  }
}

}  // namespace
}  // namespace brevanto
