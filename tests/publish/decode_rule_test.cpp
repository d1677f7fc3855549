/*
 * Tests decodeRule, which turns a rule's JSON body into a Rule or an error message. The tests
 * cover trimming of string fields, member names matched without regard to case, and the exact
 * message each kind of bad body gets. They also check that default protocol and idle values are
 * dropped when the rule is encoded again, and that only the first 65536 bytes are read. Refusals
 * are compared as whole strings, so any change to the wording of a message must be made here as
 * well.
 */
#include "publish/decode_rule.hpp"

#include <gtest/gtest.h>

namespace mp::publish {
namespace {

// A minimal valid body that the size-limit test pads with trailing spaces.
const std::string kGood = R"({"name":"web","listen_port":8080,"target_host":"nas.lan","target_port":80,"enabled":true})";

TEST(DecodeRule, AcceptsTheConsoleBodyTrimmed) {
  // Both string fields carry surrounding whitespace, and target_host carries a newline; both come
  // back trimmed.
  auto r = decodeRule(R"({"name":"  web ","listen_port":8080,"target_host":" 192.168.1.5\n","target_port":80,"enabled":true})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Name, "web");
  EXPECT_EQ(r->TargetHost, "192.168.1.5");
  EXPECT_TRUE(r->Enabled);
  // Decoding gives no ID, so the caller must assign one.
  EXPECT_TRUE(r->ID.empty());
}

TEST(DecodeRule, MatchesMemberNamesIgnoringCaseAndIgnoresTrailingContent) {
  // Three member names differ from the lowercase form only in case. Text after the closing brace
  // is never parsed, so it cannot make the body fail.
  auto r = decodeRule(R"({"Name":"web","LISTEN_PORT":8080,"target_host":"nas","Target_Port":80} trailing junk)");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Name, "web");
  EXPECT_EQ(r->ListenPort, 8080);
}

// Every refusal is the first failing step's own message; nothing partial
// comes out of a refused body.
TEST(DecodeRule, RefusesBadBodies) {
  // Each body has exactly one fault, so the message shows which check runs first.
  struct Case {
    std::string body;
    std::string want;  // the whole message
  };
  // The cases cover type mismatches, which name the field and the expected type. Non-integers such
  // as 80.5 and 8e3 are refused for integer ports, with the number's own text quoted. An empty
  // body and a cut-off one get different messages. Names and hosts that are blank after trimming
  // count as missing. Ports must be between 1 and 65535. Loopback targets are refused however they
  // are spelled, including localhost, the short form 127.1 and a bracketed ::1. The protocol must
  // be tcp or udp, and udp_idle_seconds must be between 5 and 3600.
  const Case cases[] = {
      {R"({"name":"web","listen_port":8080,"target_host":"nas","target_port":80,"extra":1})", "json: unknown field \"extra\""},
      {R"({"name":"web","listen_port":"8080","target_host":"nas","target_port":80})", "json: cannot unmarshal string into field \"listen_port\" of type int64"},
      {R"({"name":"web","listen_port":80.5,"target_host":"nas","target_port":80})", "json: cannot unmarshal number 80.5 into field \"listen_port\" of type int64"},
      {R"({"name":"web","listen_port":8e3,"target_host":"nas","target_port":80})", "json: cannot unmarshal number 8e3 into field \"listen_port\" of type int64"},
      {R"({"name":7,"listen_port":8080,"target_host":"nas","target_port":80})", "json: cannot unmarshal number into field \"name\" of type string"},
      {R"({"name":"web","listen_port":8080,"target_host":"nas","target_port":80,"enabled":"yes"})", "json: cannot unmarshal string into field \"enabled\" of type bool"},
      {R"(["web"])", "json: cannot unmarshal array into a value of type object"},
      {"", "unexpected end of JSON input"},
      {"{\"name\":\"web\"", "unexpected EOF"},
      {R"({"name":"  ","listen_port":8080,"target_host":"nas","target_port":80})", "name is required"},
      {R"({"name":"web","listen_port":0,"target_host":"nas","target_port":80})", "listen_port must be between 1 and 65535"},
      {R"({"name":"web","listen_port":65536,"target_host":"nas","target_port":80})", "listen_port must be between 1 and 65535"},
      {R"({"name":"web","listen_port":8080,"target_host":" ","target_port":80})", "target_host is required"},
      {R"({"name":"web","listen_port":8080,"target_host":"nas","target_port":-5})", "target_port must be between 1 and 65535"},
      {R"({"name":"web","listen_port":8080,"target_host":" localhost ","target_port":80})", std::string(kLoopbackBlocked)},
      {R"({"name":"web","listen_port":8080,"target_host":"127.1","target_port":8080})", std::string(kLoopbackBlocked)},
      {R"({"name":"web","listen_port":8080,"target_host":"[::1]","target_port":8080})", std::string(kLoopbackBlocked)},
      {R"({"name":"web","listen_port":53,"target_host":"nas","target_port":53,"protocol":"icmp"})",
       "protocol must be \"tcp\" or \"udp\""},
      {R"({"name":"web","listen_port":53,"target_host":"nas","target_port":53,"protocol":17})",
       "json: cannot unmarshal number into field \"protocol\" of type string"},
      {R"({"name":"web","listen_port":53,"target_host":"nas","target_port":53,"protocol":"udp","udp_idle_seconds":1})",
       "udp_idle_seconds must be between 5 and 3600"},
  };
  for (const auto& c : cases) {
    auto r = decodeRule(c.body);
    // A refused body yields no Rule at all, only the error.
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message, c.want) << c.body;
  }
}

// The defaults spelled out are dropped, so a rule's JSON is the same however
// they were given: a TCP rule's has no new members at all.
TEST(DecodeRule, DefaultProtocolAndIdleTimeAreNotKept) {
  // Each case appends its members to this head and closes the object.
  const std::string head = R"({"name":"web","listen_port":53,"target_host":"nas","target_port":53)";
  struct Case {
    std::string extra;
    std::string want;  // the members after target_port up to enabled
  } cases[] = {
      {"", ""},
      {R"(,"protocol":"tcp")", ""},
      {R"(,"protocol":null)", ""},
      {R"(,"protocol":"udp")", R"("protocol":"udp",)"},
      {R"(,"protocol":"udp","udp_idle_seconds":60)", R"("protocol":"udp",)"},
      {R"(,"protocol":"udp","udp_idle_seconds":300)", R"("protocol":"udp","udp_idle_seconds":300,)"},
  };
  // An explicit "tcp", a null protocol and an idle time of 60 all encode like the omitted case, so
  // 60 is the kept default; 300 differs and is written out.
  for (const auto& c : cases) {
    auto r = decodeRule(head + c.extra + "}");
    ASSERT_TRUE(r) << c.extra << ": " << r.error().message;
    // Encoding places an unset enabled right after target_port and created_at after the optional
    // members, so want must fit exactly between them.
    std::string body = json::encode(*r);
    EXPECT_NE(body.find(R"("target_port":53,"enabled":false,)" ), std::string::npos) << body;
    EXPECT_NE(body.find(R"("enabled":false,)" + c.want + R"("created_at")"), std::string::npos) << body;
  }
}

// The 70000-character name pushes the closing brace well past byte 65536.
TEST(DecodeRule, ReadsOnlyTheFirst65536Bytes) {
  // The object is still open at the limit: refused as cut-off JSON.
  std::string padded = R"({"name":")" + std::string(70000, 'a') + R"(","listen_port":8080,"target_host":"nas","target_port":80})";
  EXPECT_FALSE(decodeRule(padded));
  // A value that ends inside the limit is fine whatever follows.
  std::string tail = kGood + std::string(70000, ' ');
  EXPECT_TRUE(decodeRule(tail));
}

}  // namespace
}  // namespace mp::publish
