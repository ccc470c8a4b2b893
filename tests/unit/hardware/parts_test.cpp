/*
 * Tests of the hardware layer: SMBIOS memory parsing and entry points, dual-channel verdicts from
 * slot locators, the client summary, text and key, disk identity and SSD checks, display mode
 * lists, shader cache cleanup and card-table loading. SMBIOS tests build tables in memory with
 * SmbiosBlob and wrap them with Tables. Machine-level tests point the hardware root at a fixture
 * copied by FixtureMachine, which resets it to "/" when destroyed, so each fixture must outlive
 * the calls that read it. Tests that touch the shared object from GetClientInfo, the card tables
 * or environment variables reset or restore them so later tests start clean.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "hardware/card_tables.h"
#include "hardware/client_info.h"
#include "hardware/disk.h"
#include "hardware/display.h"
#include "hardware/exports_hardware.h"
#include "hardware/hybrid_graphics.h"
#include "hardware/memory_check.h"
#include "hardware/shader_cache.h"
#include "hardware/smbios.h"
#include "hardware/summary.h"
#include "hw_test_util.h"
#include "platform/network_adapters.h"

using namespace qm::hardware;
using namespace hwtest;

namespace {

// Sets length to the full byte count so the whole data is walked; a test can shrink length
// afterwards to check that the walk obeys it rather than the data size.
SmbiosTables Tables(uint8_t major, uint8_t minor, const std::string& table) {
  SmbiosTables t;
  t.majorVersion = major;
  t.minorVersion = minor;
  t.data.assign(table.begin(), table.end());
  t.length = static_cast<uint32_t>(t.data.size());
  return t;
}

// ---- SMBIOS ----

struct SmbiosCase {
  const char* name;
  uint8_t major, minor;
  // Passed to MemoryDeviceStruct, which truncates its 0x28-byte structure to this size, cutting
  // off any field at or past it.
  size_t length;  // formatted length of the memory device
  // Values expected back from ParseMemoryDevice for this version and length.
  int32_t speed, type;
};

class SmbiosVersions : public ::testing::TestWithParam<SmbiosCase> {};

// The type 16 structure comes first so the memory device is not at offset 0: it begins at byte 25
// (0x17 formatted bytes plus two terminating nulls), which is why the lookup must be above 0.
TEST_P(SmbiosVersions, MemoryDeviceFields) {
  const SmbiosCase& c = GetParam();
  SmbiosBlob b;
  b.Add(16, std::string(0x17, '\0'), {});
  b.Add(17, MemoryDeviceStruct(8192, 2666, 0x1A, c.length), {"DIMM1", "BANK 0", "Micron"});
  b.End();
  SmbiosTables t = Tables(c.major, c.minor, b.table);
  int64_t at = FindSmbiosStructure(t, 17);
  ASSERT_GT(at, 0);
  MemoryDeviceInfo m = ParseMemoryDevice(t, at);
  EXPECT_EQ(m.speed, c.speed);
  EXPECT_EQ(m.type, c.type);
}

// Speed sits at 0x15..0x16 and type at 0x12: short_v2_3 (0x15 bytes) loses the speed but keeps the
// type, shorter_v2_3 (0x11) loses both. v2_2 keeps the type but reports no speed, and v2_0 reports
// neither although both fields are present, so the version also gates them.
INSTANTIATE_TEST_SUITE_P(Versions, SmbiosVersions,
                         ::testing::Values(SmbiosCase{"v2_3", 2, 3, 0x1B, 2666, 26},
                                           SmbiosCase{"v2_2", 2, 2, 0x1B, 0, 26}, SmbiosCase{"v2_0", 2, 0, 0x15, 0, 0},
                                           SmbiosCase{"v3_4", 3, 4, 0x54, 2666, 26},
                                           SmbiosCase{"short_v2_3", 2, 3, 0x15, 0, 26},
                                           SmbiosCase{"shorter_v2_3", 2, 3, 0x11, 0, 0}),
                         [](const ::testing::TestParamInfo<SmbiosCase>& p) { return std::string(p.param.name); });

// A lookup that finds nothing gives -1, and the device list is then empty.
TEST(Smbios, NoMemoryDevice) {
  SmbiosBlob b;
  b.Add(0, std::string(0x18, '\0'), {"Vendor"}).End();
  SmbiosTables t = Tables(3, 0, b.table);
  EXPECT_EQ(FindSmbiosStructure(t, 17), -1);
  EXPECT_TRUE(MemoryDevicesFromTables(t).empty());
}

TEST(Smbios, BrokenTablesStopTheWalk) {
  SmbiosBlob good;
  good.Add(17, MemoryDeviceStruct(4096, 2400, 0x1A), {"DIMM0", "B", "M"});
  std::string table = good.table;
  // A structure claiming more bytes than the table has.
  std::string cut = table + std::string("\x11\x7F\x00\x00", 4);
  // "\x11\x7F" is a type 17 header claiming 127 bytes; only the good structure before it is
  // counted.
  EXPECT_EQ(WalkSmbios(Tables(3, 0, cut)).size(), 1u);
  // A structure whose string set never ends.
  std::string open = table + std::string(
                                 "\x11\x04\x00\x00"
                                 "abc",
                                 7);
  // Length 4 followed by "abc" with no double null, so the string set runs off the end.
  EXPECT_EQ(WalkSmbios(Tables(3, 0, open)).size(), 1u);
  // A length below the header size.
  std::string tiny = std::string("\x11\x02\x00\x00\x00\x00", 6) + table;
  EXPECT_TRUE(WalkSmbios(Tables(3, 0, tiny)).empty());
  // The table's length field shorter than the data.
  SmbiosTables t = Tables(3, 0, table + table);
  t.length = static_cast<uint32_t>(table.size());
  EXPECT_EQ(WalkSmbios(t).size(), 1u);
  // Empty.
  EXPECT_TRUE(WalkSmbios(SmbiosTables{}).empty());
}

TEST(Smbios, DevicesAndSizes) {
  SmbiosBlob b;
  // A size of 0x7FFF sends the reader to the 32-bit extended size at 0x1C, given in MB: 65536 MB =
  // 64 GiB.
  std::string ext = MemoryDeviceStruct(0x7FFF, 3200, 0x1A);
  Put32(ext, 0x1C, 65536);                                     // 64 GiB in the extended field
  // Bit 15 set in the size means kilobytes, so 0x8000 | 512 reads as 512 KB.
  std::string kb = MemoryDeviceStruct(0x8000 | 512, 0, 0x12);  // 512 KB
  // A 0x5C-byte structure with speed 0xFFFF; the trailing space of "Samsung " is expected to be
  // trimmed.
  b.Add(17, MemoryDeviceStruct(8192, 0xFFFF, 0x22, 0x5C), {"DIMM_A1", "P0", "Samsung "});
  b.Add(17, ext, {"DIMM_B1", "P1", "Hynix"});
  b.Add(17, kb, {"DIMM_C1"});
  // Size 0xFFFF gives 0 bytes.
  b.Add(17, MemoryDeviceStruct(0xFFFF, 0, 0x02), {});
  b.End();
  // A structure after the end of table is not read.
  b.Add(17, MemoryDeviceStruct(8192, 1, 1), {"X"});
  // Only the four devices before the type 127 end marker are returned.
  std::vector<MemoryDevice> d = MemoryDevicesFromTables(Tables(3, 4, b.table));
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0].sizeBytes, 8192ull << 20);
  EXPECT_EQ(d[0].speed, 0);  // 0xFFFF: the extended speed field (0 here)
  EXPECT_EQ(d[0].manufacturer, "Samsung");
  EXPECT_EQ(d[1].sizeBytes, 64ull << 30);
  EXPECT_EQ(d[1].locator, "DIMM_B1");
  EXPECT_EQ(d[2].sizeBytes, 512ull << 10);
  EXPECT_EQ(d[2].manufacturer, "");  // string 3 is absent
  EXPECT_EQ(d[3].sizeBytes, 0u);
}

// The 3.x point ("_SM3_") keeps the version at bytes 7 and 8, the 2.x point ("_SM_", 31 bytes) at
// bytes 6 and 7.
TEST(Smbios, EntryPoints) {
  uint8_t ma = 0, mi = 0;
  std::string e3 = EntryPoint3(3, 5);
  EXPECT_TRUE(ParseSmbiosEntryPoint(reinterpret_cast<const uint8_t*>(e3.data()), e3.size(), &ma, &mi));
  EXPECT_EQ(ma, 3);
  EXPECT_EQ(mi, 5);
  std::string e2(31, '\0');
  e2.replace(0, 4, "_SM_");
  e2[6] = 2;
  e2[7] = 8;
  EXPECT_TRUE(ParseSmbiosEntryPoint(reinterpret_cast<const uint8_t*>(e2.data()), e2.size(), &ma, &mi));
  EXPECT_EQ(ma, 2);
  EXPECT_EQ(mi, 8);
  std::string bad = "_DMI_xxxxxxxxxxxx";
  // A bare "_DMI_" anchor is rejected, as is a "_SM3_" anchor with no room for version bytes.
  EXPECT_FALSE(ParseSmbiosEntryPoint(reinterpret_cast<const uint8_t*>(bad.data()), bad.size(), &ma, &mi));
  EXPECT_FALSE(ParseSmbiosEntryPoint(reinterpret_cast<const uint8_t*>("_SM3_"), 5, &ma, &mi));
}

TEST(Smbios, MemoryInfoFromTableUdevOrNothing) {
  int32_t speed = -1, type = -1;
  {
    // The vm fixture has nothing readable, so both outputs become 0; the SMBIOS files written next
    // into the same root then give 2666 and 26.
    FixtureMachine m("vm");
    GetMemoryInfo(&speed, &type);
    EXPECT_EQ(speed, 0);
    EXPECT_EQ(type, 0);
    SmbiosBlob b;
    b.Add(17, MemoryDeviceStruct(8192, 2666, 0x1A), {"DIMM1", "B", "M"}).End();
    WriteSmbios(m.root(), EntryPoint3(2, 3), b.table);
    qm_get_memory_info(&speed, &type);
    EXPECT_EQ(speed, 2666);
    EXPECT_EQ(type, 26);
  }
  {
    // speed and type still hold 2666 and 26 here, so seeing 3200 and 0x1A proves the call
    // overwrote them from the laptop fixture.
    FixtureMachine m("laptop");
    qm_get_memory_info(&speed, &type);
    EXPECT_EQ(speed, 3200);
    EXPECT_EQ(type, 0x1A);
  }
}

// Names map to the SMBIOS memory type codes: 0x1A (26) is the DDR4 value also read from the table
// above; unknown names give 0.
TEST(Smbios, UdevTypeNames) {
  EXPECT_EQ(MemoryTypeCode("DDR4"), 0x1A);
  EXPECT_EQ(MemoryTypeCode("DDR5"), 0x22);
  EXPECT_EQ(MemoryTypeCode("LPDDR5"), 0x23);
  EXPECT_EQ(MemoryTypeCode("Bogus"), 0);
}

// ---- Dual channel ----

constexpr uint64_t G8 = 8ull << 30, G16 = 16ull << 30;

// gather is a pipe-joined record; its fifth field is the number of modules looked at, and their
// locators follow.
struct DualCase {
  const char* name;
  std::vector<SlotModule> modules;
  bool result;
  const char* gather;
};

class DualChannel : public ::testing::TestWithParam<DualCase> {};

TEST_P(DualChannel, Verdict) {
  DualChannelVerdict v = EvaluateDualChannel(GetParam().modules);
  EXPECT_EQ(v.result, GetParam().result);
  EXPECT_EQ(v.gather, GetParam().gather);
}

// The only true verdict pairs equal 8 GB modules in DIMM1 and DIMM3; unequal sizes, adjacent slots
// or one module give false. In short_locator_stops the count is 2: the walk stops after the
// unknown locator "A1", which is still listed.
INSTANTIATE_TEST_SUITE_P(
    Cases, DualChannel,
    ::testing::Values(
        DualCase{"channel_pair",
                 {{G8, "ChannelA-DIMM0"}, {G8, "ChannelB-DIMM0"}},
                 false,
                 "0|0|1|1|2|ChannelA-DIMM0|ChannelB-DIMM0"},
        DualCase{"dimm1_dimm2", {{G8, "DIMM1"}, {G8, "DIMM2"}}, false, "0|0|1|1|2|DIMM1|DIMM2"},
        DualCase{"dimm1_dimm3", {{G8, "DIMM1"}, {G8, "DIMM3"}}, true, "0|0|1|0|2|DIMM1|DIMM3"},
        DualCase{"asymmetric", {{G8, "DIMM_A1"}, {G16, "DIMM_B1"}}, false, "0|1|0|0|2|DIMM_A1|DIMM_B1"},
        DualCase{"one_module", {{G8, "DIMM1"}}, false, "0|0|0|0|1|DIMM1"},
        DualCase{"bank_locator", {{G8, "BANK 0"}}, false, "1|0|0|0|1|BANK 0"},
        DualCase{"short_locator_stops", {{G8, "DIMM1"}, {G8, "A1"}, {G8, "DIMM3"}}, false, "0|0|0|0|2|DIMM1|A1"},
        DualCase{"none", {}, false, "0|0|0|0|0"}),
    [](const ::testing::TestParamInfo<DualCase>& p) { return std::string(p.param.name); });

// Fourteen modules are given but the count field reads 12, so the walk is capped; the 10-character
// prefix covers four flags plus that count.
TEST(DualChannelWalk, AtMostTwelveModules) {
  std::vector<SlotModule> many(14, SlotModule{G8, "DIMM1"});
  DualChannelVerdict v = EvaluateDualChannel(many);
  EXPECT_EQ(v.gather.substr(0, 10), "0|0|1|1|12");
}

// Channel letters up to H and slot numbers up to 8 are accepted; ChannelI, DIMM9 and a space
// inside the name are not.
TEST(DualChannelWalk, KnownLocators) {
  EXPECT_TRUE(IsKnownLocator("ChannelA-DIMM0"));
  EXPECT_TRUE(IsKnownLocator("DIMM_H8"));
  EXPECT_TRUE(IsKnownLocator("DIMM8"));
  EXPECT_FALSE(IsKnownLocator("ChannelI-DIMM0"));
  EXPECT_FALSE(IsKnownLocator("DIMM9"));
  EXPECT_FALSE(IsKnownLocator("DIMM 1"));
}

TEST(DualChannelWalk, FixtureMachines) {
  {
    FixtureMachine m("laptop");  // DIMM1 and DIMM3, 8 GB each
    EXPECT_TRUE(qm_can_dual_channel());
  }
  {
    FixtureMachine m("vm");  // nothing readable
    EXPECT_FALSE(qm_can_dual_channel());
  }
}

// ---- Summary, client info text and key ----

TEST(Summary, Format) {
  // An empty ClientInfo still yields every key, with zeros and empty texts.
  ClientInfo info;
  EXPECT_EQ(FormatClientSummary(info),
            "os=0.0.0; memory=0; dmemory=0; manufacture=; graphic-chip=; graphic-desc=; process-desc=; vendor=0; "
            "device=0;");
  info.osVersion = "10.0.19045";
  info.TotalPhysicalMemory = 16;
  info.memory = 17179869184LL;
  info.totalMemoryMB = 16376;
  VideoCard c;
  c.VendorID = 0x10DE;
  c.DeviceID = 0x2704;
  CopyField(c.Description, "NVIDIA GeForce RTX 4080");
  CopyField(c.Name, "NVIDIA GeForce RTX 4080");
  CopyField(c.AdapterCompatibility, "NVIDIA");
  info.videoCards.push_back(c);
  info.chosenCard = 0;
  CopyField(info.processDesc, "CPU");
  // FillOldInfo fills the summary fields from the chosen card: vendor 0x10DE prints as 4318 and
  // device 0x2704 as 9988, and dmemory comes from totalMemoryMB.
  FillOldInfo(info);
  EXPECT_EQ(FormatClientSummary(info),
            "os=10.0.19045; memory=17179869184; dmemory=16376; manufacture=NVIDIA; graphic-chip=NVIDIA GeForce RTX "
            "4080; graphic-desc=NVIDIA GeForce RTX 4080; process-desc=CPU; vendor=4318; device=9988;");
  // Long texts never overflow the 1023-character summary.
  CopyField(info.graphicDesc, std::string(300, 'x'));
  CopyField(info.graphicChip, std::string(300, 'y'));
  CopyField(info.manufacture, std::string(300, 'z'));
  CopyField(info.processDesc, std::string(300, 'w'));
  // The four 300-character texts alone make 1200 characters, so exactly 1023 shows the output is
  // cut at its limit.
  EXPECT_EQ(FormatClientSummary(info).size(), 1023u);
}

// 200 cards with 200-character descriptions give about 40000 characters of input; the text must
// stay within 9999 and still begin with the header line.
TEST(Summary, LogTextStaysWithinItsBuffer) {
  ClientInfo info;
  for (int i = 0; i < 200; ++i) {
    VideoCard c;
    CopyField(c.Description, std::string(200, 'd'));
    info.videoCards.push_back(c);
  }
  std::string t = ClientInfoLogText(info);
  EXPECT_LE(t.size(), 9999u);
  EXPECT_EQ(t.rfind("---Log ClientInfo Begin---\n", 0), 0u);
}

TEST(Summary, ClientInfoTextAndExports) {
  // Reset first, since the shared object may hold data from an earlier test.
  GetClientInfo() = ClientInfo{};
  FixtureMachine m("desktop");
  char buf[2048];
  // A null buffer returns 0 instead of writing.
  EXPECT_EQ(qm_get_client_info(nullptr, 10), 0);
  ASSERT_EQ(qm_get_client_info(buf, sizeof buf), 1);
  std::string text = buf;
  // The summary's closing ";" is followed by ";" and the disk fields from the desktop fixture.
  EXPECT_NE(text.find("device=0;; disksize=931; disknum=Samsung SSD 980 PRO 1TB-S5GXNF0R123456; macaddr="),
            std::string::npos)
      << text;
  char small[16];
  std::memset(small, 'Q', sizeof small);
  // Size 8 copies seven characters plus the terminator; small[8] still holding 'Q' shows nothing
  // past the given size was written.
  ASSERT_EQ(qm_get_client_info(small, 8), 1);
  EXPECT_STREQ(small, "os=0.0.");
  EXPECT_EQ(small[8], 'Q');
}

TEST(Summary, ClientKeyShape) {
  FixtureMachine m("vm");  // no disk answers
  // The key is "qm-" plus 32 lowercase hex digits, 35 characters; it must repeat for the same MAC
  // and change when the MAC changes.
  std::string a = BuildClientKey("00-11-22-33-44-55");
  ASSERT_EQ(a.size(), 35u);
  EXPECT_EQ(a.substr(0, 3), "qm-");
  for (char c : a.substr(3)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << a;
  EXPECT_EQ(BuildClientKey("00-11-22-33-44-55"), a);
  // MD5 of the placeholder serial and the MAC text.
  EXPECT_EQ(a, "qm-59bba07fc9737fec7766b67b388ec337");
  EXPECT_NE(BuildClientKey("00-11-22-33-44-56"), a);
  char key[64];
  std::memset(key, 'Q', sizeof key);
  // key starts filled with 'Q', so a length of 9 proves a terminator at index 9: size 10 holds
  // nine characters.
  qm_get_client_key(key, 10);
  EXPECT_EQ(std::strlen(key), 9u);
  // 36 is the 35-character key plus its terminator.
  qm_get_client_key(key, 36);
  EXPECT_EQ(std::string(key).size(), 35u);
}

TEST(Summary, ClientKeyFromTheDiskIdentity) {
  FixtureMachine m("desktop");
  // The desktop fixture answers with a disk identity, so the hash differs from the vm case with
  // its placeholder serial.
  EXPECT_EQ(BuildClientKey("AA-BB"), "qm-cadb920b96c1d7ced61ef0ada457178a");
}

TEST(Summary, MacTextOnlyWhenItFits) {
  std::string mac = qm::platform::GetMacString();
  char buf[64];
  std::memset(buf, 'Q', sizeof buf);
  // With no room for the terminator nothing is written at all, rather than a truncated text.
  qm_get_mac_str(buf, static_cast<int32_t>(mac.size()));  // no room for the terminator
  EXPECT_EQ(buf[0], 'Q');
  qm_get_mac_str(buf, static_cast<int32_t>(mac.size() + 1));
  EXPECT_EQ(std::string(buf), mac);
  qm_get_mac_str(nullptr, 64);
}

TEST(Summary, ChosenCardExports) {
  // Starts from an empty ClientInfo so no card is chosen and the getters give "" and 0.
  GetClientInfo() = ClientInfo{};
  EXPECT_STREQ(qm_get_gpu_description(), "");
  EXPECT_STREQ(qm_get_gpu_menufacturer(), "");
  EXPECT_EQ(qm_getGpuVenderType(), 0);
  ClientInfo& info = GetClientInfo();
  VideoCard c;
  CopyField(c.Description, "AMD Radeon RX 6800");
  CopyField(c.DriverVersion, "23.1");
  CopyField(c.DriverDate, "20230101000000.000000-000");
  CopyField(c.AdapterCompatibility, "Advanced Micro Devices, Inc.");
  info.videoCards.push_back(c);
  info.chosenCard = 0;
  EXPECT_STREQ(qm_get_gpu_description(), "AMD Radeon RX 6800");
  EXPECT_STREQ(qm_get_gpu_driver_version(), "23.1");
  EXPECT_STREQ(qm_get_date_str(), "20230101000000.000000-000");
  EXPECT_STREQ(qm_get_gpu_menufacturer(), "Advanced Micro Devices, Inc.");
  // Index 1 with one card falls outside the list, so the getters go back to "".
  info.chosenCard = 1;  // out of range
  EXPECT_STREQ(qm_get_gpu_description(), "");
  // 0x1002 maps to 1, 0x8086 to 2, and every other vendor, NVIDIA included, to 0.
  for (auto [vendor, type] : {std::pair{0x1002u, 1}, {0x8086u, 2}, {0x10DEu, 0}, {0u, 0}, {0x1234u, 0}}) {
    info.vendor = vendor;
    EXPECT_EQ(qm_getGpuVenderType(), type);
  }
  info.osMajor = 10;
  info.osMinor = 0;
  info.osBuild = 19045;
  info.memory = 17179869184LL;
  info.dmemory = 8188;
  int32_t a = -1, b = -1, d = -1;
  qm_get_os_version(&a, &b, &d);
  EXPECT_EQ(a, 10);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(d, 19045);
  qm_get_os_version(&a, nullptr, &d);  // writes nothing
  // memory is in bytes, reported in MB: 17179869184 / 2^20 = 16384.
  EXPECT_EQ(qm_get_physical_memory(), 16384);
  EXPECT_EQ(qm_get_display_memory(), 8188);
  EXPECT_FALSE(qm_is_os_wow64());
  EXPECT_FALSE(qm_IsInWine());
  EXPECT_EQ(qm_getRarIrPerf(), 3);
  // Leaves the shared object empty for later tests.
  GetClientInfo() = ClientInfo{};
}

TEST(Summary, DataExportsAskForTheDiscreteGpu) {
  EXPECT_EQ(NvOptimusEnablement, 1u);
  EXPECT_EQ(AmdPowerXpressRequestHighPerformance, 1u);
}

TEST(Summary, MemoryStatusAndProcessorFeatures) {
  int32_t load = -1;
  uint64_t v[7] = {};
  // The checks tie the outputs together: load is a percentage, the second value is at most the
  // first, the third at least the first, the sixth below the fifth.
  qm_get_memory_status(&load, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]);
  EXPECT_GE(load, 0);
  EXPECT_LE(load, 100);
  EXPECT_GT(v[0], 0u);
  EXPECT_LE(v[1], v[0]);
  EXPECT_GE(v[2], v[0]);
  EXPECT_LT(v[5], v[4]);
  bool f[9];
  // Every flag starts true, so the false f[7] proves the call wrote it.
  std::memset(f, 1, sizeof f);
  qm_sse_avx_support(&f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6], &f[7], &f[8]);
#if defined(__x86_64__)
  EXPECT_TRUE(f[0]);
  EXPECT_TRUE(f[1]);   // every x86-64 processor has SSE2
  EXPECT_FALSE(f[7]);  // no processor reports the SSE5 bit
#endif
}

// ---- Disks ----

TEST(Disks, IdentityAndSize) {
  char buf[256];
  {
    FixtureMachine m("desktop");
    // The identity is the model and serial joined by "-".
    EXPECT_EQ(GetDiskSerial(buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "Samsung SSD 980 PRO 1TB-S5GXNF0R123456");
    EXPECT_EQ(GetDiskSizeGb(), 931);
    char small[8];
    // An 8-byte buffer keeps seven characters, cut inside the model name.
    EXPECT_EQ(GetDiskSerial(small, sizeof small), 1);
    EXPECT_STREQ(small, "Samsung");
    EXPECT_EQ(PhysicalDisks(), (std::vector<std::string>{"nvme0n1", "sda"}));
  }
  {
    FixtureMachine m("laptop");  // serial from the udev database
    EXPECT_EQ(GetDiskSerial(buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "WDC PC SN730 SDBPNTY-512G-1101-21133X803311");
  }
  {
    FixtureMachine m("vm");  // no serial anywhere
    // Filled first, so the empty result shows a failed lookup clears the buffer.
    std::strcpy(buf, "old");
    EXPECT_EQ(GetDiskSerial(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(GetDiskSizeGb(), 20);
  }
}

TEST(Disks, SerialFromScsiPage) {
  // A page 0x80 header with length 0x0C: twelve bytes follow, and the leading spaces are trimmed
  // from the serial.
  std::string page = std::string("\x00\x80\x00\x0c", 4) + "    ZFL0ABCD";
  EXPECT_EQ(SerialFromVpdPage80(page), "ZFL0ABCD");
  // The header claims 0x40 bytes but only five follow, so nothing is returned.
  EXPECT_EQ(SerialFromVpdPage80(std::string("\x00\x80\x00\x40", 4) + "short"), "");
  // Page code 0x83 rather than 0x80 is rejected.
  EXPECT_EQ(SerialFromVpdPage80(std::string("\x00\x83\x00\x02", 4) + "ab"), "");
  // "\x00" as a C string builds an empty std::string, so this is the empty-input case.
  EXPECT_EQ(SerialFromVpdPage80("\x00"), "");
  FixtureMachine m("desktop");
  // Without the NVMe serial the lookup moves on to sda and reads its serial from the SCSI page.
  std::filesystem::remove(m.root() / "sys/block/nvme0n1/device/serial");
  char buf[64];
  EXPECT_EQ(GetDiskSerial(buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "ST2000DM008-2FR1-ZFL0ABCD");
}

TEST(Disks, SolidStateCheck) {
  FixtureMachine m("desktop");
  // Devices are named by "major:minor": 1 is solid state, 0 rotating, -1 when no answer comes, as
  // for a volume over two disks or a device the fixture lacks.
  EXPECT_EQ(IsBlockDeviceSsd("259:0"), 1);
  EXPECT_EQ(IsBlockDeviceSsd("259:1"), 1);   // a partition of the NVMe disk
  EXPECT_EQ(IsBlockDeviceSsd("8:0"), 0);     // rotating
  EXPECT_EQ(IsBlockDeviceSsd("253:0"), -1);  // a volume over two disks
  EXPECT_EQ(IsBlockDeviceSsd("9:9"), -1);
  EXPECT_EQ(IsDriveSsd("/no/such/path"), -1);
}

TEST(Disks, RealRootFolderAnswers) {
  int32_t r = IsDriveSsd("/");
  EXPECT_TRUE(r == -1 || r == 0 || r == 1);
}

// ---- Display modes ----

TEST(Display, ModesAndAdjustedSizes) {
  FixtureMachine m("desktop");
  int32_t w[8], h[8], f[8], b[8];
  // The desktop fixture lists five modes; a count of 0 gives 0 and a null output array gives -1.
  EXPECT_EQ(qm_enum_display(8, w, h, f, b), 5);
  EXPECT_EQ(w[0], 2560);
  EXPECT_EQ(h[4], 768);
  EXPECT_EQ(qm_enum_display(0, w, h, f, b), 0);
  EXPECT_EQ(qm_enum_display(2, w, h, nullptr, b), -1);
  // This list holds only two sizes, and a limit of 1 returns one of them.
  EXPECT_EQ(qm_ku_enum_display(8, w, h), 2);
  EXPECT_EQ(std::make_pair(w[0], h[0]), std::make_pair(1280, 960));
  EXPECT_EQ(std::make_pair(w[1], h[1]), std::make_pair(1920, 1080));
  EXPECT_EQ(qm_ku_enum_display(1, w, h), 1);
  EXPECT_EQ(qm_ku_enum_display(1, nullptr, h), -1);
}

// ---- Shader cache ----

class ShaderCache : public ::testing::Test {
 protected:
  // Points XDG_CACHE_HOME at the scratch folder so the cleanup only sees nvidia/GLCache inside it.
  void SetUp() override {
    const char* old = std::getenv("XDG_CACHE_HOME");
    had_ = old != nullptr;
    if (old) old_ = old;
    setenv("XDG_CACHE_HOME", scratch_.dir().c_str(), 1);
    cache_ = scratch_.dir() / "nvidia/GLCache";
    fs::create_directories(cache_);
  }
  // Restores the old value, or removes the variable if it was not set before.
  void TearDown() override {
    if (had_)
      setenv("XDG_CACHE_HOME", old_.c_str(), 1);
    else
      unsetenv("XDG_CACHE_HOME");
  }
  // resize_file extends an empty file, so multi-gigabyte files are made without writing their
  // bytes.
  static void Sparse(const fs::path& p, uint64_t size) {
    fs::create_directories(p.parent_path());
    WriteFile(p, "");
    fs::resize_file(p, size);
  }
  TempDir scratch_;
  TempDir outside_;
  fs::path cache_;
  std::string old_;
  bool had_ = false;
};

// Exactly 3 GiB is kept and 3.5 GiB removed, so only files above the limit go; a read-only file is
// still removed. Neither link is followed, so the 4 GiB file outside stays.
TEST_F(ShaderCache, RemovesOnlyLargeFilesAndNeverFollowsLinks) {
  const uint64_t G = 1073741824ull;
  Sparse(cache_ / "a/b/big.bin", 3 * G + G / 2);
  Sparse(cache_ / "exact.bin", 3 * G);
  Sparse(cache_ / "small.bin", 1024);
  Sparse(cache_ / "readonly.bin", 4 * G);
  fs::permissions(cache_ / "readonly.bin", fs::perms::owner_read);
  Sparse(outside_.dir() / "victim.bin", 4 * G);
  fs::create_directory_symlink(outside_.dir(), cache_ / "linkdir");
  fs::create_symlink(outside_.dir() / "victim.bin", cache_ / "linkfile.bin");

  std::vector<std::string> found;
  FindLargeFiles(cache_.string(), found);
  std::sort(found.begin(), found.end());
  // Found paths are relative to the cache folder.
  EXPECT_EQ(found, (std::vector<std::string>{"a/b/big.bin", "readonly.bin"}));

  qm_clear_dx_cache();
  EXPECT_FALSE(fs::exists(cache_ / "a/b/big.bin"));
  EXPECT_FALSE(fs::exists(cache_ / "readonly.bin"));
  EXPECT_TRUE(fs::exists(cache_ / "exact.bin"));
  EXPECT_TRUE(fs::exists(cache_ / "small.bin"));
  EXPECT_TRUE(fs::exists(outside_.dir() / "victim.bin"));
  EXPECT_TRUE(fs::is_symlink(cache_ / "linkfile.bin"));
}

// When the cache folder itself is a link, nothing behind it is deleted.
TEST_F(ShaderCache, CacheFolderThatIsALinkIsLeftAlone) {
  fs::remove_all(cache_);
  Sparse(outside_.dir() / "victim.bin", 4ull * 1073741824ull);
  fs::create_directory_symlink(outside_.dir(), cache_);
  qm_clear_dx_cache();
  EXPECT_TRUE(fs::exists(outside_.dir() / "victim.bin"));
}

TEST_F(ShaderCache, SwappedPathIsNotDeleted) {
  const uint64_t G = 1073741824ull;
  Sparse(outside_.dir() / "d/big.bin", 4 * G);
  fs::create_directories(cache_ / "d");
  // The listed path's folder now leads outside through a link.
  fs::remove(cache_ / "d");
  fs::create_directory_symlink(outside_.dir() / "d", cache_ / "d");
  // The file exists at the listed relative path only through a linked folder, so the delete
  // refuses and returns false.
  EXPECT_FALSE(DeleteLargeFile(cache_.string(), "d/big.bin"));
  EXPECT_TRUE(fs::exists(outside_.dir() / "d/big.bin"));
}

// A missing cache folder is not created by the cleanup.
TEST_F(ShaderCache, MissingFolderDoesNothing) {
  fs::remove_all(cache_);
  qm_clear_dx_cache();
  EXPECT_FALSE(fs::exists(cache_));
}

}  // namespace

namespace {

TEST(CardConfigExport, MissingFileWritesTheTemplateThenLoads) {
  // The card config files are read from and written to the current folder, so a scratch folder is
  // used.
  TempDir cwd;
  CurrentDir in(cwd.dir());
  // A null name writes nothing.
  qm_read_card_config(nullptr);
  EXPECT_FALSE(fs::exists(cwd.dir() / "cardinfo.inf"));
  qm_read_card_config("missing.inf");
  std::string dump = ReadFile(cwd.dir() / "cardinfo.inf");
  // A missing file makes the call write the built-in template to cardinfo.inf, whose first line is
  // "859".
  EXPECT_EQ(dump.rfind("859\n", 0), 0u);
  // A count line then one entry; 29695 is 0x73FF, the device id passed to qm_calc_performance
  // below.
  WriteFile(cwd.dir() / "mine.inf", "1\nATI 29695 highest RX_6600_XT 1\n");
  qm_read_card_config("mine.inf");
  EXPECT_EQ(CardTableFor(0x1002).count(), 1);
  // Loading a file replaces all tables, so NVIDIA's is now empty.
  EXPECT_EQ(CardTableFor(0x10DE).count(), 0);
  EXPECT_EQ(qm_calc_performance(0x1002, 0x73FF, 8192, 16 * 1073741824LL), 4);
  qm_read_card_config("cardinfo.inf");  // the template gives the built-in tables back
  EXPECT_EQ(CardTableFor(0x10DE).count(), 260);
  // Restores the built-in tables for later tests.
  ResetCardTables();
}

}  // namespace
