#include "publish/allow_list.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "base/json.hpp"
#include "base/text.hpp"
#include "publish/rule.hpp"
#include "support/temp_dir.hpp"

namespace mp::publish {
namespace {

namespace ip = boost::asio::ip;

// A key whose node address and subnet the node itself printed:
// 201:dd6b:181c:41a7:7973:b637:d1f4:7dd2 and 301:dd6b:181c:41a7::/64.
const std::string kKey = "48a539f8ef9621a312720b82e08b6c4cca441405e84f5896d95e1a3d02dbc215";

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

struct MatchCase {
  std::vector<std::string> entries;
  std::vector<std::string> allowed;
  std::vector<std::string> refused;
};

TEST(AllowList, LetsInExactlyTheSourcesItNames) {
  const MatchCase cases[] = {
      {{}, {"200::1", "::", "ffff::1"}, {}},
      {{"200:1234::5"}, {"200:1234::5", "200:1234:0:0:0:0:0:5"}, {"200:1234::4", "200:1234::6", "201:1234::5"}},
      {{"200:1234::/64"}, {"200:1234::", "200:1234::ffff:ffff:ffff:ffff"}, {"200:1234:0:1::", "200:1233:ffff:ffff::"}},
      // Host bits of a prefix are cleared: it names the same /64.
      {{"200:1234::1/64"}, {"200:1234::", "200:1234::abcd"}, {"200:1235::1"}},
      {{"300:abcd::/64", "200:1::9"}, {"300:abcd::1", "200:1::9"}, {"300:abce::1", "200:1::8"}},
      {{"200::/7"}, {"200::1", "3ff:ffff::1"}, {"400::1", "1ff:ffff::1", "fe80::1"}},
      {{"::/0"}, {"::", "200::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}, {}},
      {{"200:1234::7/128"}, {"200:1234::7"}, {"200:1234::6"}},
      // A prefix across the middle of the address.
      {{"200:1234:5678:9abc:de00::/72"}, {"200:1234:5678:9abc:deff::1"}, {"200:1234:5678:9abc:df00::1"}},
      {{kKey}, {"201:dd6b:181c:41a7:7973:b637:d1f4:7dd2", "301:dd6b:181c:41a7::1", "301:dd6b:181c:41a7:ffff::"},
       {"201:dd6b:181c:41a7:7973:b637:d1f4:7dd3", "201:dd6b:181c:41a7::", "301:dd6b:181c:41a8::1"}},
      {{upper(kKey)}, {"201:dd6b:181c:41a7:7973:b637:d1f4:7dd2", "301:dd6b:181c:41a7::1"}, {"301:dd6b:181c:41a6::1"}},
  };
  for (const auto& c : cases) {
    auto list = AllowList::compile(c.entries);
    std::string what = text::join(c.entries, ",");
    ASSERT_TRUE(list) << what << ": " << list.error().message;
    EXPECT_EQ(list->empty(), c.entries.empty()) << what;
    for (const auto& a : c.allowed) EXPECT_TRUE(list->allows(ip::make_address_v6(a))) << what << " lets in " << a;
    for (const auto& a : c.refused) EXPECT_FALSE(list->allows(ip::make_address_v6(a))) << what << " keeps out " << a;
  }
}

TEST(AllowList, RefusesBadEntriesByName) {
  auto notOne = [](const std::string& e) {
    return "allow entry " + text::quote(e) + " is not an IPv6 address, prefix or node key";
  };
  const std::pair<std::string, std::string> cases[] = {
      {"xyz", notOne("xyz")},
      {"", notOne("")},
      {"10.0.0.1", notOne("10.0.0.1")},
      {"10.0.0.0/8", notOne("10.0.0.0/8")},
      {"[200::1]", notOne("[200::1]")},
      {"fe80::1%lo", notOne("fe80::1%lo")},
      {"200::1/", notOne("200::1/")},
      {"200::1/-1", notOne("200::1/-1")},
      {"200::1/+64", notOne("200::1/+64")},
      {"200::1/ 64", notOne("200::1/ 64")},
      {"200::1/0064", notOne("200::1/0064")},
      {"200::1/64/64", notOne("200::1/64/64")},
      {"/64", notOne("/64")},
      {"200::1/129", "allow entry \"200::1/129\" has a prefix length above 128"},
      {"200::1/999", "allow entry \"200::1/999\" has a prefix length above 128"},
      {kKey.substr(1), notOne(kKey.substr(1))},                       // 63 digits
      {kKey + "0", notOne(kKey + "0")},                               // 65 digits
      {"g" + kKey.substr(1), notOne("g" + kKey.substr(1))},           // not hex
      {"a\"b\n", "allow entry \"a\\\"b\\n\" is not an IPv6 address, prefix or node key"},
      // A long entry is named by its start.
      {std::string(300, 'z'), "allow entry \"" + std::string(100, 'z') + "\"... is not an IPv6 address, prefix or node key"},
  };
  for (const auto& [entry, want] : cases) {
    auto list = AllowList::compile({"200::1", entry});
    ASSERT_FALSE(list) << entry;
    EXPECT_EQ(list.error().message, want);
  }
}

TEST(AllowList, HoldsAtMost256Entries) {
  std::vector<std::string> entries;
  for (int i = 0; i < 256; ++i) entries.push_back("200:" + std::to_string(i) + "::/64");
  auto full = AllowList::compile(entries);
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_TRUE(full->allows(ip::make_address_v6("200:255::1")));
  EXPECT_FALSE(full->allows(ip::make_address_v6("200:256::1")));
  entries.push_back("200::1");
  auto over = AllowList::compile(entries);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "allow may hold at most 256 entries");
}

TEST(AllowList, ValidateRuleChecksItAfterTheOtherMembers) {
  Rule r;
  r.Name = "web";
  r.ListenPort = 8080;
  r.TargetHost = "192.168.1.10";
  r.TargetPort = 80;
  r.Allow = {"200::1", kKey, "bad"};
  ASSERT_TRUE(validateRule(r));
  EXPECT_EQ(validateRule(r)->message, "allow entry \"bad\" is not an IPv6 address, prefix or node key");
  r.TargetPort = 0;
  EXPECT_EQ(validateRule(r)->message, "target_port must be between 1 and 65535");
  r.TargetPort = 80;
  r.Allow.pop_back();
  EXPECT_FALSE(validateRule(r));
}

std::string run(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return std::string(text::trimSpace(out));
}

std::array<uint8_t, 32> keyFromHex(std::string_view hex) {
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return key;
}

// The node's own answer for freshly generated keys: the derivation must
// agree with it bit for bit, or a key entry would let in the wrong node.
TEST(AllowList, KeysDeriveTheAddressAndSubnetTheNodeReports) {
  test::TempDir tmp;
  for (int i = 0; i < 8; ++i) {
    std::string conf = tmp.path() + "/node" + std::to_string(i) + ".json";
    ASSERT_EQ(std::system(("yggdrasil -genconf -json > " + conf).c_str()), 0);
    std::ifstream f(conf);
    std::string text((std::istreambuf_iterator<char>(f)), {});
    auto v = json::parseWhole(text);
    ASSERT_TRUE(v) << text;
    // The private key's last 32 bytes are the public key; newer configs
    // carry only the private key.
    const json::Value* priv = v->find("PrivateKey");
    ASSERT_TRUE(priv && priv->text.size() == 128) << text;
    std::string pub = priv->text.substr(64);
    if (const json::Value* given = v->find("PublicKey")) EXPECT_EQ(given->text, pub);

    std::string address = run("yggdrasil -useconffile " + conf + " -address");
    std::string subnet = run("yggdrasil -useconffile " + conf + " -subnet");
    auto key = keyFromHex(pub);
    EXPECT_EQ(nodeAddressForKey(key).to_string(), address) << pub;
    EXPECT_EQ(nodeSubnetForKey(key).to_string() + "/64", subnet) << pub;

    auto list = AllowList::compile({pub});
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->allows(ip::make_address_v6(address))) << pub;
    auto inSubnet = nodeSubnetForKey(key).to_bytes();
    inSubnet[15] = 0x42;
    EXPECT_TRUE(list->allows(ip::address_v6(inSubnet))) << pub;
  }
}

// Keys the node can hardly generate, derived by hand: the count of leading
// one bits of the inverted key sits in the second byte.
TEST(AllowList, DerivationCountsLeadingOnesOfTheInvertedKey) {
  std::array<uint8_t, 32> key{};
  key.fill(0xff);  // inverted: all zero; no leading ones, the rest zero
  EXPECT_EQ(nodeAddressForKey(key).to_string(), "200::");
  key[0] = 0x00;  // inverted: eight ones, then zeros
  EXPECT_EQ(nodeAddressForKey(key).to_string(), "208::");
  key[0] = 0x0f;  // inverted: 1111 0000 ...: four ones, the zero dropped, then 000 and zeros
  EXPECT_EQ(nodeAddressForKey(key).to_string(), "204::");
  key[0] = 0x7f;  // inverted: 1000 0000 1111...: one; then 000000 (from the first byte) and the ones of the rest
  key[1] = 0x00;
  EXPECT_EQ(nodeAddressForKey(key).to_string(), "201:3fc::");
  EXPECT_EQ(nodeSubnetForKey(key).to_string(), "301:3fc::");
}

}  // namespace
}  // namespace mp::publish
