/*
 * Tests two ways of keeping secrets out of text. redact_secrets() and redact_url() are given no
 * values and go by form: the parts of a URL and, for the former, the names that stand before a
 * secret. mask_known_values() and CredentialMask take a list of values and find them wherever they
 * stand, CredentialMask in JSON and percent spellings too. A hidden stretch becomes *** and the
 * text around it stays. The last test compares CredentialMask with a plain search on random text.
 */
#include "log/redact.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "log/credential_mask.hpp"

namespace brevanto {
namespace {

TEST(RedactSecrets, MasksWhatURLsAndTokensCarry) {
  struct Case {
    std::string_view text, redacted;
  };
  // In a full URL the user info, the whole query and the fragment are masked, so flag=1 goes along
  // with the token. "/logs?level=info&Token=s3cret" has no scheme, so just the value after the
  // name goes and level stays; the name matches in either case. An incomplete URL or a name with
  // nothing after it is left alone. "author" must not match as "auth", while obfs_password does
  // count as a password.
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
      // What cores print of their nodes.
      {"auth failed: password=hunter22 user=x", "auth failed: password=*** user=x"},
      {R"({"uuid":"0f6a2f1c-8b1e","psk": "abc"})", R"({"uuid":"***","psk": "***"})"},
      {"wireguard private_key=yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs= peer", "wireguard private_key=*** peer"},
      {"hysteria auth: s3cr3t obfs_password=p4ss", "hysteria auth: *** obfs_password=***"},
      {"Proxy-Authorization: Basic dXNlcjpwYXNz", "Proxy-Authorization: Basic ***"},
      {"author: someone, authority ok", "author: someone, authority ok"},
      {"open trojan://pa55word@example.com:443?sni=x#name", "open trojan://***@example.com:443?***#***"},
      // A bracketed IPv6 host: its "]" is the URL's, a "]" the URL did not open is not.
      {"fetch https://[2001:db8::5]/sub?key=abc123 failed", "fetch https://[2001:db8::5]/sub?*** failed"},
      {"fetch https://u:pw@[2001:db8::5]:8443/sub?key=abc123#f", "fetch https://***@[2001:db8::5]:8443/sub?***#***"},
      {"ws://u:p@[::1]:1/logs?token=abc&x=1 failed", "ws://***@[::1]:1/logs?*** failed"},
      {"[see http://a/?q=1]", "[see http://a/?***]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_secrets(c.text), c.redacted) << c.text;
  }
}

// The URL alone, as the subscription fetch puts it into its error texts.
TEST(RedactUrl, MasksCredentialsQueryAndFragment) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://user:pw@sub.example.com:8443/api/v1?token=abc#frag", "https://***@sub.example.com:8443/api/v1?***#***"},
      {"https://[2001:db8::5]/sub?key=abc123", "https://[2001:db8::5]/sub?***"},
      {"https://a@[2001:db8::5]:443", "https://***@[2001:db8::5]:443"},
      {"http://sub.example.com/link/abcdef", "http://sub.example.com/link/abcdef"},
      {"https://a@b.example/p@q", "https://***@b.example/p@q"},
      {"not a url?token=1", "not a url?***"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_url(in), out) << in;
}

TEST(MaskKnownValues, MasksEachValueWhateverStandsBeforeIt) {
  // The first value is "5ec7e7" twice. Four repeats of that half contain it at offsets 0, 6 and
  // 12, which together cover 24 bytes and give one mask. "abc" and the empty value are skipped, as
  // masking them would blot out ordinary text.
  const std::vector<std::string> values{"5ec7e75ec7e7", "pr0bepass", "abc", ""};
  struct Case {
    std::string_view text, masked;
  };
  const Case cases[] = {
      {"X-Api-Key=5ec7e75ec7e7", "X-Api-Key=***"},
      {"k 5ec7e75ec7e75ec7e75ec7e7 pr0bepass", "k *** ***"},  // overlapping occurrences: one stretch
      {"user pr0bepass@127.0.0.1", "user ***@127.0.0.1"},
      {"abc is too short to mask", "abc is too short to mask"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_known_values(c.text, values), c.masked) << c.text;
}

TEST(CredentialMask, MasksEveryValueWhereverItStands) {
  const std::vector<std::string> values{"p4ssw0rd-node",
                                        "0f6a2f1c-8b1e-4c1a-9d3e-2b7c1e0a9f44",
                                        "secretvalue1",
                                        "secretvalue12345",
                                        "overlapABC",
                                        "ABCdefghij",
                                        "密码密码",
                                        "short",
                                        ""};
  const CredentialMask mask(values);
  // Nine values go in and seven count: the 5 bytes of "short" and the empty value are too little
  // to mask.
  EXPECT_EQ(mask.value_count(), 7u);
  struct Case {
    std::string_view text, masked;
  };
  // In "secretvalue1234" the longer value fails at its last byte, so the shorter match has to be
  // remembered and leaves "234" behind. In "overlapABCdefghij" the two values cover bytes 0 to 9
  // and 7 to 16, which merge into one stretch.
  const Case cases[] = {
      {"dial tcp: password=p4ssw0rd-node failed", "dial tcp: password=*** failed"},
      {"vless 0f6a2f1c-8b1e-4c1a-9d3e-2b7c1e0a9f44@host", "vless ***@host"},
      {"a p4ssw0rd-node b p4ssw0rd-node", "a *** b ***"},
      {"x secretvalue12345 y", "x *** y"},  // the longer of two values that share a start
      {"x secretvalue1234 y", "x ***234 y"},
      {"overlapABCdefghij!", "***!"},         // overlapping values: one stretch
      {"p4ssw0rd-nodep4ssw0rd-node", "***"},  // touching: one stretch
      {"口令 密码密码。", "口令 ***。"},
      {"short values and p4ssw0rd-nod stay", "short values and p4ssw0rd-nod stay"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mask.mask(c.text), c.masked) << c.text;
  EXPECT_TRUE(CredentialMask(std::vector<std::string>{"abc"}).empty());
}

// Cores and pages write a value inside JSON or a URL as often as plainly.
TEST(CredentialMask, MasksTheJsonAndPercentSpellingsOfEachValue) {
  const std::vector<std::string> values{R"(QPW"x\y/8c7b)", "k<e>y&12", "p\xC3\xA4ssw\xC3\xB6rd", "plainvalue7",
                                        "Sp/c+x pass"};
  const CredentialMask mask(values);
  // Counts the values, not the several spellings each is found in.
  EXPECT_EQ(mask.value_count(), 5u);
  struct Case {
    std::string_view text, masked;
  };
  const Case cases[] = {
      {R"(outbound password QPW"x\y/8c7b invalid)", "outbound password *** invalid"},
      {R"({"password":"QPW\"x\\y/8c7b","x":1})", R"({"password":"***","x":1})"},
      {"GET /sub?p=QPW%22x%5Cy%2F8c7b&q=1", "GET /sub?p=***&q=1"},
      {R"({"key":"k\u003ce\u003ey\u002612"})", R"({"key":"***"})"},  // as Go writes it
      {R"({"key":"k<e>y&12"})", R"({"key":"***"})"},
      {"user=p%C3%A4ssw%C3%B6rd", "user=***"},
      {"user=p%c3%a4ssw%c3%b6rd", "user=***"},  // lower-case hex
      {"GET /sub?p=QPW%22x%5cy%2f8c7b&q=1", "GET /sub?p=***&q=1"},
      {"plainvalue7 and plainvalue", "*** and plainvalue"},
      // A node's password as pages and cores spell it in a URL or a form.
      {"p=Sp%2Fc%2Bx%20pass", "p=***"},
      {"p=Sp%2fc%2bx%20pass", "p=***"},
      {"password=Sp%2Fc%2Bx+pass&x=1", "password=***&x=1"},
      {"password=Sp%2fc%2bx+pass&x=1", "password=***&x=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask.mask(c.text), c.masked) << c.text;
}

// The automaton against the plain definition: every byte inside any
// occurrence of any value is covered, and each covered stretch is one mask.
TEST(CredentialMask, AgreesWithASearchForEachValue) {
  // The fixed seed gives the same rounds on each run, so a failure can be repeated.
  std::mt19937 random(62);
  const auto text_of = [&](std::size_t length) {
    std::string out;
    // With just three letters, overlaps and shared beginnings turn up often.
    for (std::size_t i = 0; i < length; ++i) out += "abc"[random() % 3];
    return out;
  };
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> values;
    // The bound is drawn anew on each pass, which gives at least one value and at most six. Their
    // 6 to 12 bytes are long enough that none is skipped as too short.
    for (int i = 0; i < 1 + static_cast<int>(random() % 6); ++i) values.push_back(text_of(6 + random() % 7));
    const auto text = text_of(random() % 80);
    std::vector<bool> covered(text.size());
    // The search resumes one byte after each hit, so overlapping occurrences count too: "ababab"
    // in "abababab" is found at 0 and 2 and covers all 8 bytes.
    for (const auto& v : values)
      for (auto at = text.find(v); at != std::string::npos; at = text.find(v, at + 1))
        for (std::size_t i = at; i < at + v.size(); ++i) covered[i] = true;
    std::string expected;
    // The mask is written where a covered stretch begins, so values that touch or overlap share
    // one.
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (!covered[i])
        expected += text[i];
      else if (i == 0 || !covered[i - 1])
        expected += "***";
    }
    ASSERT_EQ(CredentialMask(values).mask(text), expected) << text;
  }
}

}  // namespace
}  // namespace brevanto
