/*
 * Checks how the grading code turns the shared ClientInfo record, the card tables and the GPU
 * adapters into a performance level and feature answers. The fixture swaps in FakeAdapters, which
 * hands back whatever g_adapters holds when a probe runs. Around each test it clears the record,
 * the new ray-tracing switch and the card tables. Machine writes into the one global record, so
 * every call also changes what a reference returned earlier sees.
 */
#include <gtest/gtest.h>

#include "hardware/card_tables.h"
#include "hardware/gpu_probe.h"
#include "hardware/grading.h"

using namespace qm::hardware;

namespace {

constexpr int64_t GiB = 1073741824LL;

std::vector<GpuAdapter> g_adapters;
// Returns a copy, so a test can reassign g_adapters between calls and each probe sees the latest
// list.
std::vector<GpuAdapter> FakeAdapters() { return g_adapters; }

GpuAdapter Adapter(uint32_t vendor, uint32_t device, bool rt, bool mesh, bool cpu = false) {
  GpuAdapter a;
  a.vendor = vendor;
  a.device = device;
  a.rayTracing = rt;
  a.meshShader = mesh;
  a.cpu = cpu;
  // Vulkan's packed version layout, with major from bit 22 and minor from bit 12, so this is
  // version 1.3.
  a.apiVersion = (1u << 22) | (3u << 12);
  return a;
}

class Grading : public ::testing::Test {
 protected:
  void SetUp() override {
    GetClientInfo() = ClientInfo{};
    g_adapters.clear();
    SetGpuAdapterSourceForTest(&FakeAdapters);
    // Cleared so that the switch cannot turn on a ray-tracing answer in another test.
    SetNewRtSwitch(false);
  }
  void TearDown() override {
    SetGpuAdapterSourceForTest(nullptr);
    SetNewRtSwitch(false);
    // EmptyTablesGradeByMemoryOnly loads empty tables, so the built-in rows are put back.
    ResetCardTables();
    GetClientInfo() = ClientInfo{};
  }
  // A Windows-10-like record with a chosen adapter.
  ClientInfo& Machine(uint32_t vendor, uint32_t device, const char* desc, uint32_t vram, int64_t ram) {
    ClientInfo& i = GetClientInfo();
    i.osMajor = 10;
    i.osBuild = 19045;
    i.vendor = vendor;
    i.device = device;
    CopyField(i.graphicDesc, desc);
    i.dmemory = vram;
    i.memory = ram;
    // The RTX flags are derived from the description, so a test only has to pass the text.
    i.chosenIsRtx30 = IsRtxSeries(desc, "30");
    i.chosenIsRtx40 = IsRtxSeries(desc, "40");
    return i;
  }
};

}  // namespace

// Pairs of cases bracket thresholds. 12 vs 7 GiB of RAM on the 0x73BF card gives 4 vs 1. 8 vs 9
// GiB on the 0x56A0 card gives 1 vs 2. With 16 GiB, dedicated memory of 0, 1500 or 8192 MB on
// 0x73BF gives 2, 3 or 4.
TEST_F(Grading, CalcPerformanceTable) {
  struct {
    uint32_t vendor, device, vram;
    int64_t ram;
    bool rtx40;
    int level;
  } cases[] = {
      {0x1002, 0x73BF, 8192, 16 * GiB, false, 4}, {0x1002, 0x73BF, 8192, 12 * GiB, false, 4},
      {0x1002, 0x73BF, 8192, 7 * GiB, false, 1},  {0x1002, 0x73BF, 8192, 4 * GiB, false, 1},
      {0x1002, 0x73BF, 0, 16 * GiB, false, 2},    {0x1002, 0x73BF, 1500, 16 * GiB, false, 3},
      {0x10DE, 0x1C03, 0, 4 * GiB, false, 3},     {0x10DE, 0x1C03, 0, 4 * GiB, true, 4},
      {0x10DE, 0x9999, 8192, 32 * GiB, true, 4},  {0x10DE, 0x9999, 8192, 32 * GiB, false, 0},
      {0x8086, 0x56A0, 2048, 8 * GiB, false, 1},  {0x8086, 0x56A0, 2048, 9 * GiB, false, 2},
      {0x8086, 0x1926, 0, 32 * GiB, false, 0},    {0x1234, 0x5678, 16384, 64 * GiB, false, 0},
  };
  for (auto& c : cases) {
    // The RTX 40 flag lifts 0x1C03 from its table level 3 to 4, and an unknown NVIDIA device from
    // 0 to 4.
    GetClientInfo().hasRtx40Card = c.rtx40;
    // -2 shows whether the row was written; for the unknown vendor it must become -1.
    int32_t row = -2;
    EXPECT_EQ(CalcPerformance(c.vendor, c.device, c.vram, c.ram, &row), c.level)
        << std::hex << c.vendor << ":" << c.device << std::dec << " ram " << c.ram / GiB;
    if (c.vendor == 0x1234) {
      EXPECT_EQ(row, -1);
    }
  }
  GetClientInfo().hasRtx40Card = false;
  GetClientInfo().hasRtx50Card = true;
  int32_t row = -1;
  // With an RTX 50 card seen, even 2 GiB of RAM grades 4, and the row reported is 259, the last
  // NVIDIA row, not row 0 where 0x1200 sits.
  EXPECT_EQ(CalcPerformance(0x10DE, 0x1200, 0, 2 * GiB, &row), 4);
  EXPECT_EQ(row, 259);
}

TEST_F(Grading, EmptyTablesGradeByMemoryOnly) {
  const char empty[] = "0\n";
  // The two bytes, a zero count and its newline, give tables with no rows.
  FILE* f = fmemopen(const_cast<char*>(empty), 2, "r");
  LoadCardConfig(f);
  std::fclose(f);
  int32_t row = 5;
  // With no rows, even 16384 MB of video memory and 32 GiB of RAM grade 0, and the row goes from 5
  // to -1.
  EXPECT_EQ(CalcPerformance(0x10DE, 0x2704, 16384, 32 * GiB, &row), 0);
  EXPECT_EQ(row, -1);
}

TEST_F(Grading, RtxSeriesTest) {
  struct {
    const char* desc;
    const char* series;
    bool match;
  } cases[] = {
      {"NVIDIA GeForce RTX 4080", "40", true},
      {"NVIDIA GeForce RTX 4060 Ti", "40", true},
      {"NVIDIA GeForce RTX 4050 Laptop GPU", "40", true},
      {"NVIDIA Quadro RTX 4000", "40", false},
      {"NVIDIA RTX 4000 Ada Generation", "40", false},
      {"NVIDIA GeForce RTX 5090", "50", true},
      {"NVIDIA Quadro RTX 5000", "50", false},
      {"NVIDIA GeForce RTX 3060", "30", true},
      {"NVIDIA GeForce RTX 30600", "30", false},
      {"NVIDIA GeForce GTX 1080", "40", false},
      {"", "40", false},
  };
  // "RTX 30600" shows that a longer model number does not count as the 30 series, and an empty
  // description matches nothing.
  for (auto& c : cases) EXPECT_EQ(IsRtxSeries(c.desc, c.series), c.match) << c.desc;
}

TEST_F(Grading, Dx12GateNeedsVersionAndHardwareVulkan) {
  ClientInfo& i = Machine(0x1002, 0x73BF, "AMD Radeon RX 6800 XT", 16384, 16 * GiB);
  g_adapters = {Adapter(0x1002, 0x73BF, true, true)};
  EXPECT_TRUE(SupportsDx12(i));
  i.osBuild = 17133;
  // 17134 is the lowest build here that passes; 17133 fails.
  EXPECT_FALSE(SupportsDx12(i));
  i.osBuild = 17134;
  EXPECT_TRUE(SupportsDx12(i));
  // A major version of 6 fails even with a passing build number.
  i.osMajor = 6;
  EXPECT_FALSE(SupportsDx12(i));
  i.osMajor = 10;
  // A CPU device alone, or no device at all, keeps the gate shut.
  g_adapters = {Adapter(0x10005, 0, false, false, true)};  // only a CPU device
  EXPECT_FALSE(SupportsDx12(i));
  g_adapters.clear();
  EXPECT_FALSE(SupportsDx12(i));
}

TEST_F(Grading, RayTracingOrder) {
  // Below the gate only an "RTX 50" card or the new switch answer true.
  ClientInfo& i = Machine(0x1002, 0x1111, "AMD Radeon", 8192, 16 * GiB);
  i.osBuild = 17133;
  EXPECT_FALSE(SupportsRayTracing(i));
  SetNewRtSwitch(true);
  EXPECT_TRUE(SupportsRayTracing(i));
  SetNewRtSwitch(false);
  i.hasRtx50Card = true;
  EXPECT_TRUE(SupportsRayTracing(i));
  i.hasRtx50Card = false;
  // -1 is the unset cache; the early answers above do not fill it.
  EXPECT_EQ(i.rtSupportCache, -1);

  // A table row decides without probing and without caching.
  i.osBuild = 19045;
  // The adapter claims no ray tracing, yet the table row for 0x73BF answers true, so the adapter's
  // flags are not used.
  g_adapters = {Adapter(0x1002, 0x73BF, false, false)};
  i.device = 0x73BF;
  EXPECT_TRUE(SupportsRayTracing(i));
  i.device = 0x94C7;
  EXPECT_FALSE(SupportsRayTracing(i));
  EXPECT_EQ(i.rtSupportCache, -1);

  // An unknown card is probed once; the answer is cached.
  i.device = 0x1111;
  g_adapters = {Adapter(0x1002, 0x1111, true, true)};
  // 0x1111 has no row, so it is probed. The cached 1 then wins over the later adapter list.
  EXPECT_TRUE(SupportsRayTracing(i));
  EXPECT_EQ(i.rtSupportCache, 1);
  g_adapters = {Adapter(0x1002, 0x1111, false, false)};
  EXPECT_TRUE(SupportsRayTracing(i));

  // A CPU device answers no, cached.
  i.rtSupportCache = -1;
  g_adapters = {Adapter(0x1002, 0x1111, true, true), Adapter(0x10005, 0, true, true, true)};
  i.device = 0x2222;  // not there: the first hardware device is probed
  EXPECT_TRUE(SupportsRayTracing(i));
  i.rtSupportCache = -1;
  // Now 0x2222 is found but is marked as a CPU device, so the answer is no, cached as 0.
  g_adapters = {Adapter(0x1002, 0x1111, true, true), Adapter(0x1002, 0x2222, true, true, true)};
  EXPECT_FALSE(SupportsRayTracing(i));
  EXPECT_EQ(i.rtSupportCache, 0);
}

TEST_F(Grading, PathTracingAndDlss) {
  g_adapters = {Adapter(0x10DE, 0x2204, true, true)};
  ClientInfo& i = Machine(0x10DE, 0x2204, "NVIDIA GeForce RTX 3090", 24576, 32 * GiB);
  EXPECT_TRUE(SupportsPathTracing(i));  // table row
  // DLSS stays off for this RTX 30 card even though it supports path tracing.
  EXPECT_FALSE(EnableDlss(i));
  // Machine rewrites the same record that i refers to.
  Machine(0x10DE, 0x25A2, "NVIDIA GeForce RTX 3050", 8192, 32 * GiB);
  EXPECT_FALSE(SupportsPathTracing(i));
  // Unknown RTX 30 device: by memory.
  Machine(0x10DE, 0x2500, "NVIDIA GeForce RTX 3060", 8192, 32 * GiB);
  // With the cache set to 1 the memory rule decides: 8192 MB passes and 7168 MB does not.
  i.rtSupportCache = 1;
  EXPECT_TRUE(SupportsPathTracing(i));
  i.dmemory = 7168;
  EXPECT_FALSE(SupportsPathTracing(i));
  Machine(0x10DE, 0x2704, "NVIDIA GeForce RTX 4080", 16376, 32 * GiB);
  EXPECT_TRUE(SupportsPathTracing(i));
  EXPECT_TRUE(EnableDlss(i));
  // The AMD vendor keeps DLSS off even with RTX 4080 in the description.
  Machine(0x1002, 0x73BF, "AMD Radeon RX 4080 RTX 4080", 16376, 32 * GiB);
  EXPECT_FALSE(EnableDlss(i));
}

TEST_F(Grading, MeshShaderCheck) {
  // Below the gate: unchecked, tried again later.
  ClientInfo& i = Machine(0x1002, 0x73BF, "AMD Radeon RX 6800 XT", 16384, 32 * GiB);
  // Build 100 is below the gate.
  i.osBuild = 100;
  CheckMeshShader(i);
  EXPECT_EQ(i.meshChecked, 0);
  // Table says yes but no device can be had: still unchecked.
  i.osBuild = 19045;
  g_adapters = {};
  CheckMeshShader(i);
  EXPECT_EQ(i.meshChecked, 0);
  // Table says yes and the device has mesh shaders.
  g_adapters = {Adapter(0x1002, 0x73BF, true, true)};
  CheckMeshShader(i);
  EXPECT_EQ(i.meshChecked, 1);
  EXPECT_TRUE(i.meshFromTable);
  EXPECT_TRUE(SupportsMeshShader(i));
  // Done once per process.
  g_adapters = {Adapter(0x1002, 0x73BF, true, false)};
  // The answer from the first check is kept; the new adapter list is not looked at.
  CheckMeshShader(i);
  EXPECT_TRUE(SupportsMeshShader(i));

  // Table says no: 0 without a probe.
  ClientInfo& j = Machine(0x1002, 0x73DF, "AMD Radeon RX 6700 XT", 12288, 32 * GiB);
  // The record is shared with i, so its mesh fields are cleared by hand to force a fresh check.
  j.meshChecked = 0;
  j.meshSupported = 0;
  j.meshFromTable = false;
  CheckMeshShader(j);
  EXPECT_EQ(j.meshChecked, 1);
  EXPECT_FALSE(SupportsMeshShader(j));

  // A CPU device answers no.
  ClientInfo& k = Machine(0x8086, 0x56A0, "Intel(R) Arc(TM) A770 Graphics", 16384, 32 * GiB);
  // Cleared because the record is still the one checked above.
  k.meshChecked = 0;
  // The matching 0x56A0 device is marked as a CPU device, so the answer is no.
  g_adapters = {Adapter(0x8086, 0x56A0, true, true, true), Adapter(0x1002, 1, false, false)};
  CheckMeshShader(k);
  EXPECT_EQ(k.meshChecked, 1);
  EXPECT_FALSE(SupportsMeshShader(k));
}
