/*
 * Checks the text rules beneath keyword filtering, then the filters that rely on them. Keywords
 * are trimmed of Unicode space, blank ones are ignored, and case is folded before comparing.
 * Matching a node looks for a substring, whereas conflicts and repeats need the whole folded
 * keyword to be equal. Keywords handed back keep the capitals they were written with.
 */
#include "domain/pool_keywords.hpp"

#include <gtest/gtest.h>

#include "domain/unicode_text.hpp"

namespace brevanto {
namespace {

using Words = std::vector<std::string>;

TEST(UnicodeText, LowerCasesWithTheFullMappingAndTrimsUnicodeSpace) {
  struct Case {
    std::string_view in, lower;
  };
  // The literal with \xff is split in two because a hex escape swallows every hex digit after it,
  // and C and D would be taken as such.
  const Case cases[] = {
      {"HK Premium", "hk premium"},
      {"ΟΔΟΣ", "οδος"},        // final sigma at the end of the word
      {"ΟΔΟΣ Α", "οδος α"},    // ... and before a space
      {"Σ", "σ"},              // a lone capital sigma is no word end
      {"İ", "i\xcc\x87"},      // one character becomes two
      {"AB\xff" "CD", "ab\xff" "cd"},  // ill-formed bytes pass through
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(unicode_lower(c.in), c.lower);
  }
  // Trimming touches the ends alone: the no-break space between hk and x stays.
  EXPECT_EQ(trim_unicode_space("\u3000 \t hk\u00a0x \u2003\n"), "hk\u00a0x");
  EXPECT_EQ(trim_unicode_space("  \xff  "), "\xff");
  EXPECT_EQ(trim_unicode_space(" \u3000 "), "");
  EXPECT_EQ(trim_unicode_space(""), "");
}

TEST(PoolKeywordMatches, AdmitsByWhiteListAndRefusesByBlackList) {
  struct Case {
    std::string_view name, node;
    Words include, exclude;
    bool admitted;
  };
  // A node passes when no black-list keyword occurs and the white list is either blank or has at
  // least one hit. The sigma rows follow from lower-casing each string by itself: ΟΔΟΣ becomes
  // οδος with a final ς, but the lone keyword Σ becomes σ, which does not occur in it.
  const Case cases[] = {
      {"white-list keyword with blanks", "HK Premium 01", {" hk "}, {}, true},
      {"black list wins", "HK Premium 01", {"hk"}, {"premium"}, false},
      {"black list alone", "HK Premium 01", {}, {"PREMIUM"}, false},
      {"no white-list keyword occurs", "JP 01", {"hk", "sg"}, {}, false},
      {"any white-list keyword is enough", "SG 02", {"hk", "sg"}, {}, true},
      {"blank white list admits all", "anything", {"  ", ""}, {}, true},
      {"blank white list still honours the black list", "anything", {"  ", ""}, {"thing"}, false},
      {"blank black-list entries are skipped", "anything", {}, {"", " "}, true},
      {"ideographic spaces are trimmed", "香港 HK", {"\u3000hk\u3000"}, {}, true},
      {"capital sigma is no final sigma", "ΟΔΟΣ", {"Σ"}, {}, false},
      {"final sigma matches final sigma", "ΟΔΟΣ", {"ς"}, {}, true},
      {"plain substring, no word boundary", "HKG-1", {"hk"}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pool_keyword_matches(c.node, c.include, c.exclude), c.admitted);
    // Lists prepared beforehand must give the same verdict as the raw ones.
    EXPECT_EQ(pool_keyword_matches(c.node, prepare_pool_keywords(c.include, c.exclude)), c.admitted);
  }
}

TEST(ConflictingKeywords, ListsEachSharedKeywordOnceAsWrittenInTheWhiteList) {
  struct Case {
    std::string_view name;
    Words include, exclude, conflicts;
  };
  const Case cases[] = {
      {"case and blanks ignored, first form kept", {"HK", "hk ", "JP"}, {"Hk", "jp"}, {"HK", "JP"}},
      {"empty black list", {"HK"}, {}, {}},
      {"shared substring is no conflict", {"hk"}, {"hk2"}, {}},
      {"blank entries never conflict", {" ", ""}, {"", " "}, {}},
      {"trimmed form is returned", {" Ωmega "}, {"ωMEGA"}, {"Ωmega"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(conflicting_keywords(c.include, c.exclude), c.conflicts);
  }
}

TEST(NormalizeKeywordList, KeepsFirstFormOfTrimmedCaseInsensitiveRepeats) {
  // " HK " is trimmed to HK and kept; hk and the last HK fold to the same word and are dropped,
  // while Hk2 differs.
  EXPECT_EQ(normalize_keyword_list(Words{" HK ", "hk", "", "   ", "Hk2", "HK"}), (Words{"HK", "Hk2"}));
  EXPECT_EQ(normalize_keyword_list(Words{"ΟΔΟΣ", "οδος", "Οδος"}), (Words{"ΟΔΟΣ"}));
  EXPECT_TRUE(normalize_keyword_list(Words{}).empty());
  EXPECT_TRUE(normalize_keyword_list(Words{" ", ""}).empty());
  const Words list = {" a ", "b", ""};
  // The result holds string_views, so the words are kept in a named list that outlives the
  // comparison.
  EXPECT_EQ(trimmed_non_empty(list), (std::vector<std::string_view>{"a", "b"}));
}

}  // namespace
}  // namespace brevanto
