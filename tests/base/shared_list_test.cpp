#include "base/shared_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace brevanto {
namespace {

using List = SharedList<std::string>;

List letters() { return List{"a", "b", "c", "d"}; }

std::vector<std::string> values(const List& list) { return list.to_vector(); }

// Every way of changing a copy leaves the list it was copied from as it was,
// and shares with it every element the change did not reach.
TEST(SharedList, AChangeToACopyLeavesTheOriginalAndCopiesOnlyWhatItTouches) {
  struct Case {
    std::string name;
    std::function<void(List&)> edit;
    std::vector<std::string> after;
    std::vector<bool> still_shared;  // by position in the original
  };
  const Case cases[] = {
      {"index", [](List& l) { l[1] += "!"; }, {"a", "b!", "c", "d"}, {true, false, true, true}},
      {"at", [](List& l) { l.at(2) = "z"; }, {"a", "b", "z", "d"}, {true, true, false, true}},
      {"front and back",
       [](List& l) {
         l.front() = "A";
         l.back() = "D";
       },
       {"A", "b", "c", "D"},
       {false, true, true, false}},
      {"mutable iteration", [](List& l) { *(l.begin() + 3) = "x"; }, {"a", "b", "c", "x"}, {true, true, true, false}},
      {"an algorithm",
       [](List& l) { std::replace(l.begin(), l.end(), std::string("c"), std::string("y")); },
       {"a", "b", "y", "d"},
       {false, false, false, false}},
      {"a swap", [](List& l) { std::swap(l[0], l[3]); }, {"d", "b", "c", "a"}, {false, true, true, false}},
      {"removal by value",
       [](List& l) { EXPECT_EQ(l.erase_if([](const std::string& s) { return s == "b"; }), 1u); },
       {"a", "c", "d"},
       {true, false, true, true}},
      {"erase and insert",
       [](List& l) { l.insert(l.erase(l.begin()), "n"); },
       {"n", "b", "c", "d"},
       {false, true, true, true}},
      {"a sort", [](List& l) { l.stable_sort(std::greater<>()); }, {"d", "c", "b", "a"}, {true, true, true, true}},
      {"growth",
       [](List& l) {
         l.push_back("e");
         l.emplace_back(2, 'f');
         l.resize(7);
       },
       {"a", "b", "c", "d", "e", "ff", ""},
       {true, true, true, true}},
      {"shrinking",
       [](List& l) {
         l.pop_back();
         l.resize(1);
       },
       {"a"},
       {true, false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const List original = letters();
    List copy = original;
    c.edit(copy);
    EXPECT_EQ(values(original), letters().to_vector());
    EXPECT_EQ(values(copy), c.after);
    for (std::size_t i = 0; i < original.size(); ++i) {
      const List& changed = copy;  // const: reading copies nothing
      const auto kept =
          std::find_if(changed.begin(), changed.end(), [&](const std::string& s) { return &s == &original[i]; });
      EXPECT_EQ(kept != changed.end(), c.still_shared[i]) << "element " << i;
    }
  }
}

TEST(SharedList, AListThatHoldsItsElementsAloneChangesThemInPlace) {
  List list = letters();
  const std::string* second = &std::as_const(list)[1];
  list[1] = "B";
  EXPECT_EQ(&std::as_const(list)[1], second);
  {
    const List copy = list;  // gone before the next change
  }
  list[1] = "BB";
  EXPECT_EQ(&std::as_const(list)[1], second);
  // Moving the element out leaves a shared one in place, and copies it.
  const List copy = list;
  EXPECT_EQ(list.take(1), "BB");
  EXPECT_EQ(copy[1], "BB");
}

// What a holder of an element keeps stays as it was: the list changes a copy.
TEST(SharedList, AnElementHeldOutsideIsCopiedBeforeAChange) {
  List list = letters();
  const auto held = list.shared(1);
  list[1] = "B";
  EXPECT_EQ(*held, "b");
  EXPECT_NE(held.get(), &std::as_const(list)[1]);
  EXPECT_EQ(list.take(1), "B");  // held alone again: moved out
}

TEST(SharedList, AppendsMadeElementsInOrderWhateverTheRuns) {
  for (std::size_t runs : {1, 3, 8}) {
    SCOPED_TRACE(runs);
    List list = letters();
    std::vector<std::string> made(10);
    for (std::size_t k = 0; k < made.size(); ++k) made[k] = std::to_string(k);
    list.append_made(made.size(), runs, [&](std::size_t k) { return std::move(made[k]); });
    EXPECT_EQ(values(list),
              (std::vector<std::string>{"a", "b", "c", "d", "0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}));
  }
}

TEST(SharedList, ComparesByValue) {
  const List a = letters();
  List b = a;
  EXPECT_EQ(a, b);
  b[0] = "a";  // a copy now, with the same value
  EXPECT_FALSE(b.shares_element(0, a, 0));
  EXPECT_EQ(a, b);
  b[0] = "other";
  EXPECT_NE(a, b);
  b.pop_back();
  EXPECT_NE(letters(), b);
  EXPECT_EQ(List(std::vector<std::string>{"a", "b", "c", "d"}), a);
}

}  // namespace
}  // namespace brevanto
