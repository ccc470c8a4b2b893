/*
 * These tests pin down two parts of the channel layer. The first is how a 16-digit lowercase
 * machine id is chosen from the list of network adapters. The second is the scrambler, which XORs
 * data with a fixed periodic table and a settable salt and travels as uppercase hex. The salt is
 * global state: SetCryptSalt changes what later ScrambleToHex and UnscrambleFromHex calls produce.
 * The machine-salt variants must give the same output as setting the machine id as the salt, even
 * while other threads change that global salt.
 */
#include <gtest/gtest.h>
#include <net/if_arp.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <thread>

#include "channel/machine_id.h"
#include "platform/network_adapters.h"

namespace {

// Builds an adapter entry with only the fields the id choice reads. The address length is the
// list's size, cast to uint8_t.
qm::platform::AdapterEntry Adapter(const char* name, uint16_t type, std::initializer_list<uint8_t> addr,
                                   bool loopback = false) {
  qm::platform::AdapterEntry a;
  a.name = name;
  a.hardware_type = type;
  a.loopback = loopback;
  a.address_length = uint8_t(addr.size());
  // An empty list (as for tun0) copies nothing and leaves the length at zero.
  if (addr.size()) std::memcpy(a.address, addr.begin(), addr.size());
  return a;
}

TEST(MachineId, AdapterChoice) {
  const qm::platform::AdapterEntry lo = Adapter("lo", ARPHRD_LOOPBACK, {0, 0, 0, 0, 0, 0}, true);
  const qm::platform::AdapterEntry eth0 = Adapter("eth0", ARPHRD_ETHER, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e});
  const qm::platform::AdapterEntry eth1 = Adapter("eth1", ARPHRD_ETHER, {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01});
  const qm::platform::AdapterEntry wifi = Adapter("wlan0", ARPHRD_IEEE80211, {0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5});
  // The choice skips ARPHRD_NONE and ARPHRD_INFINIBAND entries, even with eight address bytes. It
  // takes IEEE80211 as it takes Ethernet, as the "other types skipped" case shows.
  const qm::platform::AdapterEntry tun = Adapter("tun0", ARPHRD_NONE, {});
  const qm::platform::AdapterEntry ib = Adapter("ib0", ARPHRD_INFINIBAND, {1, 2, 3, 4, 5, 6, 7, 8});
  // A six-byte address is padded with "0000" to 16 digits; an eight-byte one fills all 16.
  const qm::platform::AdapterEntry wide = Adapter("x0", ARPHRD_ETHER, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef});
  // The loopback flag excludes this entry even though its type is Ethernet, so eth1 is chosen.
  const qm::platform::AdapterEntry looped_ether = Adapter("weird", ARPHRD_ETHER, {9, 9, 9, 9, 9, 9}, true);
  struct Case {
    const char* what;
    std::vector<qm::platform::AdapterEntry> list;
    const char* expected;
  } cases[] = {
      {"no adapters", {}, "0000000000000000"},
      {"loopback only", {lo}, "0000000000000000"},
      {"loopback then ethernet", {lo, eth0}, "001a2b3c4d5e0000"},
      {"first of two ethernet", {eth1, eth0}, "deadbeef00010000"},
      {"other types skipped", {tun, ib, wifi, eth0}, "a0b1c2d3e4f50000"},
      {"eight-byte address", {wide}, "0123456789abcdef"},
      {"loopback flag wins over type", {looped_ether, eth1}, "deadbeef00010000"},
  };
  for (const Case& c : cases) EXPECT_EQ(qm::platform::MacStringFromAdapters(c.list), c.expected) << c.what;
}

TEST(MachineId, ThisMachineGivesSixteenLowerHexDigits) {
  std::string mac = qm::platform::GetMacString();
  ASSERT_EQ(mac.size(), 16u);
  for (char ch : mac) EXPECT_TRUE(std::isdigit((unsigned char)ch) || (ch >= 'a' && ch <= 'f')) << mac;
  // The machine id is the adapter choice applied to the live adapter list, so the two must agree.
  EXPECT_EQ(mac, qm::platform::MacStringFromAdapters(qm::platform::ListNetworkAdapters()));
}

TEST(Scrambler, FixedTableKnownBytesAndPeriod) {
  // Two table periods of zeros: XOR with zero leaves exactly the table bytes.
  std::vector<uint8_t> buf(2 * qm::channel::kScrambleTableSize, 0);
  qm::channel::XorWithFixedTable(buf.data(), buf.size());
  // The table is shared with the game's programs: its bytes must never change.
  EXPECT_EQ(qm::channel::HexEncodeUpper(buf.data(), 8), "869C035411706D07");
  // The last four bytes of each period match, and so do the whole periods, so the table repeats
  // every kScrambleTableSize bytes.
  EXPECT_EQ(qm::channel::HexEncodeUpper(buf.data() + qm::channel::kScrambleTableSize - 4, 4),
            qm::channel::HexEncodeUpper(buf.data() + 2 * qm::channel::kScrambleTableSize - 4, 4));
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + qm::channel::kScrambleTableSize,
                         buf.begin() + qm::channel::kScrambleTableSize));
  // XOR is its own inverse, so a second pass restores the zeros.
  qm::channel::XorWithFixedTable(buf.data(), buf.size());
  EXPECT_EQ(buf, std::vector<uint8_t>(2 * qm::channel::kScrambleTableSize, 0));
}

TEST(Scrambler, HexCoding) {
  const uint8_t bytes[] = {0x00, 0xab, 0xff, 0x10};
  EXPECT_EQ(qm::channel::HexEncodeUpper(bytes, 4), "00ABFF10");
  EXPECT_EQ(qm::channel::HexEncodeUpper(bytes, 0), "");
  std::vector<uint8_t> out;
  ASSERT_TRUE(qm::channel::HexDecodeUpper("00ABFF10", out));
  EXPECT_EQ(out, std::vector<uint8_t>(bytes, bytes + 4));
  ASSERT_TRUE(qm::channel::HexDecodeUpper("", out));
  EXPECT_TRUE(out.empty());
  out = {7};
  // These are refused: odd length, lowercase, non-hex, a space, a sign, and one lowercase digit
  // among valid ones.
  for (const char* bad : {"ABC", "ab", "0g", "0G", "1 ", "-1", "ABCDEf"}) {
    EXPECT_FALSE(qm::channel::HexDecodeUpper(bad, out)) << bad;
    // On failure the output vector keeps its old contents.
    EXPECT_EQ(out, std::vector<uint8_t>{7}) << bad;
  }
}

TEST(Scrambler, SaltRulesAndRoundTrip) {
  const uint8_t zero4[4] = {0, 0, 0, 0};
  ASSERT_TRUE(qm::channel::SetCryptSalt(zero4, 4));
  const uint8_t three[3] = {0, 0, 0};
  // Under an all-zero salt only the fixed table shows.
  EXPECT_EQ(qm::channel::ScrambleToHex(three, 3), "869C03");

  // A 3-byte salt and a null pointer are both refused.
  EXPECT_FALSE(qm::channel::SetCryptSalt("abc", 3));
  EXPECT_FALSE(qm::channel::SetCryptSalt(nullptr, 8));
  EXPECT_EQ(qm::channel::ScrambleToHex(three, 3), "869C03");  // previous salt stays

  const uint8_t salt[4] = {0x01, 0x02, 0x04, 0x08};
  ASSERT_TRUE(qm::channel::SetCryptSalt(salt, 4));
  std::vector<uint8_t> buf(qm::channel::kScrambleTableSize + 4, 0);
  qm::channel::XorWithSalt(buf.data(), buf.size());
  // The salt index restarts at each table period. For example, i = kScrambleTableSize gives index
  // 0, and the next byte gives 0x02.
  for (size_t i = 0; i < buf.size(); ++i) ASSERT_EQ(buf[i], salt[i % qm::channel::kScrambleTableSize % 4]) << i;
  std::string salted = qm::channel::ScrambleToHex(three, 3);
  // Each byte is the table byte XOR the salt byte: 0x86^0x01=0x87, 0x9C^0x02=0x9E, 0x03^0x04=0x07.
  EXPECT_EQ(salted, "879E07");
  EXPECT_NE(salted, "869C03");

  const uint8_t data[] = {'a', 0x00, 0xff};
  std::string hex = qm::channel::ScrambleToHex(data, 3);
  ASSERT_EQ(hex.size(), 6u);
  for (char ch : hex) EXPECT_TRUE(std::isdigit((unsigned char)ch) || (ch >= 'A' && ch <= 'F'));
  std::vector<uint8_t> back;
  ASSERT_TRUE(qm::channel::UnscrambleFromHex(hex, back));
  EXPECT_EQ(back, std::vector<uint8_t>(data, data + 3));
  back = {9};
  // Dropping one digit makes the length odd, and lowercase digits are refused; in both cases back
  // keeps {9}.
  EXPECT_FALSE(qm::channel::UnscrambleFromHex(hex.substr(1), back));
  EXPECT_FALSE(qm::channel::UnscrambleFromHex("869c03", back));
  EXPECT_EQ(back, std::vector<uint8_t>{9});
}

TEST(Scrambler, MachineSaltRoundTripWhileOthersChangeTheSalt) {
  // Workers encrypt under the machine id while another sets a salt of its
  // own; every round trip must still come back whole.
  std::atomic<bool> stop{false};
  std::thread other([&] {
    const char* salts[] = {"wxyz", "0123456789"};
    // Alternates 4- and 10-byte salts as fast as it can, so the global salt keeps changing during
    // the workers' calls.
    for (int i = 0; !stop.load(); ++i) qm::channel::SetCryptSalt(salts[i % 2], std::strlen(salts[i % 2]));
  });
  std::string text(600, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = char(i * 7);
  std::atomic<int> failures{0};
  auto worker = [&] {
    for (int i = 0; i < 100; ++i) {
      std::string hex = qm::channel::ScrambleToHexWithMachineSalt(text.data(), text.size());
      std::vector<uint8_t> back;
      // Any failed decode or changed text counts as a failure; the check runs 200 times over both
      // workers.
      if (!qm::channel::UnscrambleFromHexWithMachineSalt(hex, back) || std::string(back.begin(), back.end()) != text)
        ++failures;
    }
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  stop = true;
  other.join();
  EXPECT_EQ(failures.load(), 0);

  // Same result as setting the machine id by hand.
  std::string mac = qm::platform::GetMacString();
  // With the machine id set by hand as the global salt, plain scrambling must match the
  // machine-salt variant.
  ASSERT_TRUE(qm::channel::SetCryptSalt(mac.data(), mac.size()));
  EXPECT_EQ(qm::channel::ScrambleToHexWithMachineSalt("abc", 3), qm::channel::ScrambleToHex("abc", 3));
}

}  // namespace
