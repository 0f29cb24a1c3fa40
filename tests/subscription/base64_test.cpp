#include "subscription/base64.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace brevanto::subscription {
namespace {

std::string url_safe(std::string text) {
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

std::string unpadded(std::string text) {
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

std::string broken_every(std::string_view text, std::size_t width, std::string_view brk) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += width) {
    out.append(text.substr(i, width));
    out.append(brk);
  }
  return out;
}

// The one-pass reading must give what the four tries in turn give, bytes and
// words alike, at every length (whole groups and the last few symbols) and
// wherever a symbol is out of place; the readable texts give back their bytes.
TEST(DecodeBase64Lenient, AnswersAsTheTriesInTurnForEveryFormAndFault) {
  std::mt19937 random(79);
  std::vector<std::string> texts;
  for (std::size_t length = 0; length <= 70; ++length) {
    std::string bytes(length, '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    const std::string standard = encode_base64(bytes);
    const std::string forms[] = {standard,
                                 unpadded(standard),
                                 url_safe(standard),
                                 url_safe(unpadded(standard)),
                                 broken_every(standard, 76, "\r\n"),
                                 broken_every(url_safe(standard), 5, "\u3000")};
    for (const auto& form : forms) {
      SCOPED_TRACE(form);
      auto decoded = decode_base64_lenient(form);
      ASSERT_TRUE(decoded.has_value()) << decoded.error();
      EXPECT_EQ(*decoded, bytes);
      EXPECT_EQ(decoded, decode_base64_in_turn(form));
    }
    texts.push_back(standard);
    texts.push_back(url_safe(unpadded(standard)));
  }
  // Out of place: a symbol of neither alphabet or of the other one, padding
  // inside, too much or too little of it, a byte past ASCII.
  const std::string_view faults[] = {"*", "=", "-", "+", "_", "/", "\x80", "\xE3\x80", "\x01"};
  std::size_t unreadable = 0;
  for (const auto& text : texts) {
    for (std::size_t at = 0; at < text.size(); at += 3) {
      for (const auto fault : faults) {
        for (const bool replace : {true, false}) {
          std::string bad = text;
          bad.replace(at, replace ? 1 : 0, fault);
          SCOPED_TRACE(bad);
          const auto decoded = decode_base64_lenient(bad);
          EXPECT_EQ(decoded, decode_base64_in_turn(bad));
          unreadable += decoded ? 0 : 1;
        }
      }
    }
    for (const std::string_view tail : {"=", "==", "===", "A", "A=", "AB="}) {
      const std::string bad = text + std::string(tail);
      EXPECT_EQ(decode_base64_lenient(bad), decode_base64_in_turn(bad)) << bad;
    }
  }
  EXPECT_GT(unreadable, texts.size());  // most faults leave the text unreadable
}

// A body of megabytes is read in runs side by side: its bytes come back
// whole in both alphabets, and a fault in any run (the first, one at a run's
// edge, the last) is met as the tries in turn meet it.
TEST(DecodeBase64Lenient, ReadsALargeBodyAsASmallOne) {
  std::mt19937 random(7);
  std::string bytes((3 << 20) + 2, '\0');
  for (char& b : bytes) b = static_cast<char>(random());
  const std::string standard = encode_base64(bytes);
  for (const auto& form : {standard, url_safe(unpadded(standard))}) {
    const auto decoded = decode_base64_lenient(form);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_TRUE(*decoded == bytes);
  }
  const std::size_t run_edge = std::size_t{1} << 20;
  for (const std::size_t at : {std::size_t{5}, run_edge - 1, run_edge, run_edge + 3, standard.size() - 9}) {
    std::string bad = standard;
    bad[at] = '*';
    SCOPED_TRACE(at);
    EXPECT_EQ(decode_base64_lenient(bad), decode_base64_in_turn(bad));
    std::string mixed = standard;
    mixed[at] = mixed[at + 1] == '-' ? '_' : '-';
    EXPECT_EQ(decode_base64_lenient(mixed), decode_base64_in_turn(mixed));
  }
}

}  // namespace
}  // namespace brevanto::subscription
