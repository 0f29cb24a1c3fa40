#include "log/redact.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace brevanto {
namespace {

TEST(RedactSecrets, MasksWhatURLsAndTokensCarry) {
  struct Case {
    std::string_view text, redacted;
  };
  const Case cases[] = {
      {"fetch https://user:pw@sub.example.com/api/v1/client?token=abc&flag=1#frag failed",
       "fetch https://***@sub.example.com/api/v1/client?***#*** failed"},
      {"ws://127.0.0.1:19090/traffic?token=0123abcd", "ws://127.0.0.1:19090/traffic?***"},
      {"GET /logs?level=info&Token=s3cret HTTP/1.1", "GET /logs?level=info&Token=*** HTTP/1.1"},
      {"open \"vmess://uuid@host:443#name\"", "open \"vmess://***@host:443#***\""},
      {"plain text, no secrets: a://", "plain text, no secrets: a://"},
      {"odd ://host?x and token=", "odd ://host?x and token="},
      {"two: http://a/?q=1 http://b/p", "two: http://a/?*** http://b/p"},
      // What cores print of their controller: headers, JSON and key-value lines.
      {"Authorization: Bearer 0123abcd\nnext", "Authorization: Bearer ***\nnext"},
      {R"({"secret":"0123abcd","port":9090})", R"({"secret":"***","port":9090})"},
      {"controller secret = 0123abcd, listening", "controller secret = ***, listening"},
      {"access_token=abc def", "access_token=*** def"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_secrets(c.text), c.redacted) << c.text;
  }
}

TEST(MaskKnownValues, MasksEachValueWhateverStandsBeforeIt) {
  const std::vector<std::string> values{"5ec7e75ec7e7", "pr0bepass", "abc", ""};
  struct Case {
    std::string_view text, masked;
  };
  const Case cases[] = {
      {"X-Api-Key=5ec7e75ec7e7", "X-Api-Key=***"},
      {"k 5ec7e75ec7e75ec7e75ec7e7 pr0bepass", "k ****** ***"},
      {"user pr0bepass@127.0.0.1", "user ***@127.0.0.1"},
      {"abc is too short to mask", "abc is too short to mask"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_known_values(c.text, values), c.masked) << c.text;
}

}  // namespace
}  // namespace brevanto
