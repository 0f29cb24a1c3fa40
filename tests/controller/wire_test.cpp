/*
 * Checks the decoders for the JSON a controller sends: connection snapshots, proxy groups, delays,
 * DNS answers and log frames. Each takes a body and gives either a decoded value or an error, with
 * no state between calls. The cases mark out where a decoder is lenient, as with numbers given for
 * text, and where one bad field rejects the whole body.
 */
#include "controller/wire.hpp"

#include <gtest/gtest.h>

namespace brevanto::controller {
namespace {

TEST(ControllerWire, ConnectionSnapshotsDecodeByTheirRules) {
  // A null connections list reads as absent and is not an error, whereas a null total is one.
  auto b = decode_connections_body(R"({"downloadTotal":5,"uploadTotal":7,"connections":null})");
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->download_total, 5u);
  EXPECT_EQ(b->upload_total, 7u);
  EXPECT_FALSE(b->connections);

  b = decode_connections_body(R"({"download_total":1})");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->download_total, 1u);

  // The array form goes by position, download before upload. Trailing white space is allowed, but
  // other text after the value is not, as "{} x" shows below.
  b = decode_connections_body("[5, 7]  \n");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->upload_total, 7u);

  // Text fields accept numbers and store them as written out in full, so 1.5e3 becomes "1500". A
  // null rule becomes empty text, and unknown fields are skipped even when nested.
  b = decode_connections_body(R"({"connections":[{"id":12,"rule":null,"rule_payload":"geo","extra":{"x":[1]},
      "metadata":{"sourcePort":443,"host":"a.example","whatever":true,"destinationPort":1.5e3}}]})");
  ASSERT_TRUE(b) << b.error();
  const auto& c = b->connections->at(0);
  EXPECT_EQ(c.id, "12");
  EXPECT_EQ(c.rule, "");
  EXPECT_EQ(c.rule_payload, "geo");
  EXPECT_EQ(c.metadata.source_port, "443");
  EXPECT_EQ(c.metadata.destination_port, "1500");
  EXPECT_EQ(c.metadata.host, "a.example");

  // Errors fail the whole snapshot.
  for (const char* bad : {R"({"downloadTotal":1,"download_total":2})", R"({"uploadTotal":1,"uploadTotal":2})",
                          R"({"connections":[{"chains":null}]})", R"({"connections":[{"upload":-1}]})",
                          R"({"connections":[{"upload":1.5}]})", R"({"connections":[{"metadata":null}]})",
                          R"({"connections":[{"id":[1]}]})", "[5, 7, [], 1]", R"({"downloadTotal":null})",
                          R"({"downloadTotal":18446744073709551616})", "{} x"})
    EXPECT_FALSE(decode_connections_body(bad)) << bad;
  // Both spellings fill the same field, so giving the two together counts as a duplicate just like
  // repeating one of them.
  EXPECT_NE(decode_connections_body(R"({"downloadTotal":1,"download_total":2})").error().find("duplicate field"),
            std::string::npos);
}

TEST(ControllerWire, GroupDelayDnsAndLogRecords) {
  // A missing and a null "now" both mean that no member is selected; neither is an error.
  EXPECT_FALSE(decode_proxy_body("{}")->now);
  EXPECT_FALSE(decode_proxy_body(R"({"now":null})")->now);
  EXPECT_EQ(decode_proxy_body(R"({"now":"a","all":["a"]})")->now, "a");

  EXPECT_NE(decode_delay_body("{}").error().find("missing field `delay`"), std::string::npos);
  // Zero is a valid delay, distinct from a missing one. The upper limit is 32 bits: 4294967296 is
  // one too many.
  EXPECT_EQ(decode_delay_body(R"({"delay":0})")->delay, 0u);
  for (const char* bad : {R"({"delay":4294967296})", R"({"delay":-1})", R"({"delay":1.5})", R"({"delay":null})"})
    EXPECT_FALSE(decode_delay_body(bad)) << bad;

  auto dns = decode_dns_query_response(R"({"Status":0})");
  ASSERT_TRUE(dns);
  // A reply without Answer decodes with the list absent, but a null inside a record fails the
  // whole reply.
  EXPECT_FALSE(dns->answer);
  dns = decode_dns_query_response(R"({"Status":0,"Answer":[{"name":"a.","type":1,"TTL":300,"data":"1.2.3.4"}]})");
  ASSERT_TRUE(dns);
  EXPECT_EQ(dns->answer->at(0).ttl, 300);
  EXPECT_EQ(dns->answer->at(0).type, 1);
  EXPECT_FALSE(decode_dns_query_response(R"({"Answer":[{"data":null}]})"));

  EXPECT_EQ(decode_log_frame(R"({"type":"warning","payload":"x"})")->payload, "x");
  // Both fields of a log frame are required, and unlike connection ids they must already be
  // strings.
  EXPECT_FALSE(decode_log_frame(R"({"type":"warning"})"));
  EXPECT_FALSE(decode_log_frame(R"({"type":1,"payload":"x"})"));
}

}  // namespace
}  // namespace brevanto::controller
