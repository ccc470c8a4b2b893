/*
 * Runs whole hardware collections against fixture machines and checks the shared ClientInfo
 * record, its one-line summary and the client_info.log written to the current directory. Each
 * collection test swaps in a fake GPU adapter source, a fake nvidia-smi script and a fixture root.
 * It resets the global record before and after, since GetClientInfo hands out one record that
 * later collections partly keep. Further tests pin how nvidia-smi output is read and cut off, how
 * RunCommandCapture starts tools, how CardChooser picks a card, how adapters are named, and the
 * shape of the real machine's record.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <regex>

#include "hardware/adapters.h"
#include "hardware/client_info.h"
#include "hardware/collector.h"
#include "hardware/grading.h"
#include "hardware/summary.h"
#include "hw_test_util.h"

using namespace qm::hardware;
using namespace hwtest;

namespace {

// Bytes in one GiB. A case's totalGb times this must equal the record's memory, so 32 gives
// 34359738368, as in the desktop summary.
constexpr int64_t kGiB = 1073741824LL;

// The desktop's modules: two 16 GB DDR5 modules and an empty slot.
void AddDesktopTables(const fs::path& root) {
  // The BIOS structure and the memory-device structures make up the SMBIOS table that the
  // collector reads memory modules from.
  SmbiosBlob b;
  std::string bios(0x18, '\0');
  bios[4] = 1;
  b.Add(0, bios, {"American Megatrends Inc."});
  b.Add(17, MemoryDeviceStruct(16384, 4800, 0x22), {"ChannelA-DIMM1", "BANK 0", "Kingston"});
  // A slot reporting size 0 is not counted, so the desktop has two modules, and 16384 + 16384 MB
  // gives a totalGb of 32.
  b.Add(17, MemoryDeviceStruct(0, 0, 0x02), {"ChannelA-DIMM2", "BANK 1", "NO DIMM"});
  b.Add(17, MemoryDeviceStruct(16384, 4800, 0x22), {"ChannelB-DIMM1", "BANK 2", "Kingston"});
  b.End();
  WriteSmbios(root, EntryPoint3(3, 4), b.table);
}

// One fixture machine and the values its collection must produce. The first output line of the smi
// script gives total and used GPU memory in MB.
struct MachineCase {
  const char* name;
  const char* smi;  // body of the fake tool
  std::vector<GpuAdapter> gpus;
  const char* summary;
  int32_t chosen;
  size_t cards;
  uint32_t totalGb;
  size_t modules;
  int32_t grade;
  int32_t physicalCores, performanceCores, efficiencyCores, logicalCores;
};

class FixtureMachines : public ::testing::TestWithParam<MachineCase> {
 protected:
  void SetUp() override {
    // The record is a process-wide singleton, so it is cleared both before and after each case.
    GetClientInfo() = ClientInfo{};
    SetGpuAdapterSourceForTest(&FakeGpuSource);
    // The same bound that NvidiaSmiOutputs restores after lowering it.
    SetNvidiaSmiTimeout(5000);
  }
  void TearDown() override {
    SetGpuAdapterSourceForTest(nullptr);
    FakeGpus().clear();
    GetClientInfo() = ClientInfo{};
  }
};

TEST_P(FixtureMachines, CollectionFillsTheRecord) {
  const MachineCase& c = GetParam();
  FixtureMachine m(c.name);
  // Only the desktop fixture gets the SMBIOS memory tables built by AddDesktopTables.
  if (std::string(c.name) == "desktop") AddDesktopTables(m.root());
  FakeNvidiaSmi smi(c.smi);
  FakeGpus() = c.gpus;
  TempDir cwd;
  // The log is written to the current directory, so the test runs inside a fresh temporary one.
  CurrentDir in(cwd.dir());

  GetHardwareInformation();
  const ClientInfo& info = GetClientInfo();
  EXPECT_EQ(FormatClientSummary(info), c.summary);
  EXPECT_EQ(info.chosenCard, c.chosen);
  EXPECT_EQ(info.videoCards.size(), c.cards);
  EXPECT_EQ(info.TotalPhysicalMemory, c.totalGb);
  EXPECT_EQ(info.memory, static_cast<int64_t>(c.totalGb) * kGiB);
  EXPECT_EQ(info.memoryModules.size(), c.modules);
  // The grade is recomputed from the collected vendor, device and memory figures; passing nullptr
  // means the matched row is not wanted.
  EXPECT_EQ(CalcPerformance(info.vendor, info.device, info.dmemory, info.memory, nullptr), c.grade);
  EXPECT_EQ(info.cpu.numPhysicalCores, c.physicalCores);
  EXPECT_EQ(info.cpu.performanceCores, c.performanceCores);
  EXPECT_EQ(info.cpu.efficiencyCores, c.efficiencyCores);
  EXPECT_EQ(info.cpu.numLogicalCores, c.logicalCores);
  // A CPU counts as hybrid exactly when it has performance cores: 8 on the desktop, 0 on the other
  // machines.
  EXPECT_EQ(info.cpu.isHybrid, c.performanceCores != 0);

  std::string log = ReadFile(cwd.dir() / "client_info.log");
  // rfind from position 0 can only match at the start, so this checks that the header is the first
  // line.
  EXPECT_EQ(log.rfind("---Log ClientInfo Begin---\r\n", 0), 0u);
  EXPECT_NE(log.find("VideoCardData: Count=" + std::to_string(c.cards) + ", IsFoundInList=1\r\n"), std::string::npos);
  // The log ends with the closing marker and no line break. The size check keeps the offset from
  // wrapping below zero.
  EXPECT_TRUE(log.size() >= 24 && log.compare(log.size() - 24, 24, "---Log ClientInfo End---") == 0);
}

// Vendor and device appear in decimal in the summaries: 4318 is 0x10DE, 9988 is 0x2704 and 9634 is
// 0x25A2. The laptop chooses index 1, its discrete card, over the integrated one with 0 MB. The VM
// has no adapters and a failing tool, so it reports no card, chooses 0 and grades 0.
INSTANTIATE_TEST_SUITE_P(
    Machines, FixtureMachines,
    ::testing::Values(
        MachineCase{"desktop",
                    "echo '16376, 1024'",
                    {Gpu(0x10DE, 0x2704, 16376)},
                    "os=10.0.19045; memory=34359738368; dmemory=16376; manufacture=NVIDIA; "
                    "graphic-chip=NVIDIA GeForce RTX 4080; graphic-desc=NVIDIA GeForce RTX 4080; "
                    "process-desc=12th Gen Intel(R) Core(TM) i7-12700K; vendor=4318; device=9988;",
                    0,
                    1,
                    32,
                    2,
                    4,
                    12,
                    8,
                    4,
                    20},
        MachineCase{"laptop",
                    "echo '4096, 300'",
                    {Gpu(0x8086, 0x46A6, 0, true), Gpu(0x10DE, 0x25A2, 4096)},
                    "os=10.0.19045; memory=17179869184; dmemory=4096; manufacture=NVIDIA; "
                    "graphic-chip=NVIDIA GeForce RTX 3050 Mobile; graphic-desc=NVIDIA GeForce RTX 3050 Mobile; "
                    "process-desc=11th Gen Intel(R) Core(TM) i5-11400H @ 2.70GHz; vendor=4318; device=9634;",
                    1,
                    2,
                    16,
                    2,
                    4,
                    6,
                    0,
                    0,
                    12},
        MachineCase{"vm",
                    "exit 127",
                    {},
                    "os=10.0.19045; memory=4294967296; dmemory=0; manufacture=; graphic-chip=; graphic-desc=; "
                    "process-desc=AMD EPYC; vendor=0; device=0;",
                    0,
                    0,
                    4,
                    0,
                    0,
                    4,
                    0,
                    0,
                    4}),
    [](const ::testing::TestParamInfo<MachineCase>& p) { return std::string(p.param.name); });

// A plain test rather than the fixture, so it installs and removes the fake adapter source itself.
TEST(FixtureDetails, DesktopRecordAndLogLines) {
  GetClientInfo() = ClientInfo{};
  SetGpuAdapterSourceForTest(&FakeGpuSource);
  FakeGpus() = {Gpu(0x10DE, 0x2704, 16376)};
  FixtureMachine m("desktop");
  AddDesktopTables(m.root());
  FakeNvidiaSmi smi("echo '16376, 1024'");
  TempDir cwd;
  CurrentDir in(cwd.dir());
  GetHardwareInformation();
  ClientInfo& info = GetClientInfo();
  // The RTX 40 flags follow from the description "NVIDIA GeForce RTX 4080".
  EXPECT_TRUE(info.hasRtx40Card);
  EXPECT_FALSE(info.hasRtx50Card);
  EXPECT_TRUE(info.chosenIsRtx40);
  EXPECT_EQ(info.cpu.vendor, "GenuineIntel");
  EXPECT_EQ(info.cpu.L1, 24);  // data and instruction caches of 12 cores
  EXPECT_EQ(info.cpu.L2, 12);
  EXPECT_EQ(info.cpu.L3, 1);
  EXPECT_EQ(info.cpu.baseFrequency, 5000);
  EXPECT_EQ(info.cpu.CurrentFrequency, 3600);
  EXPECT_EQ(info.boardManufacturer, "ASUSTeK COMPUTER INC.");
  EXPECT_EQ(info.biosReleaseDate, "20230315000000.000000+000");
  EXPECT_EQ(info.osComputerName, "desk-01");
  EXPECT_EQ(info.FreePhysicalMemory, 24);
  EXPECT_EQ(info.TotalVirtualMemory, 33);
  // Free GPU memory is total minus used from the fake tool's line: 16376 − 1024 = 15352 MB.
  EXPECT_EQ(info.freeMemoryMB, 15352);
  ASSERT_EQ(info.memoryModules.size(), 2u);
  // Capacity is reported in GB, so the 16384 MB module becomes 16.
  EXPECT_EQ(info.memoryModules[0].Capacity, 16);
  EXPECT_EQ(info.memoryModules[0].Frequency, 4800);
  // The memory type is stored as read, 0x22, and is logged in decimal as Type=34 below.
  EXPECT_EQ(info.memoryModules[0].Type, 0x22);
  EXPECT_EQ(info.memoryModules[0].Manufacturer, "Kingston");
  ASSERT_EQ(info.videoCards.size(), 1u);
  EXPECT_STREQ(info.videoCards[0].DriverVersion, "535.154.05");
  std::string log = ReadFile(cwd.dir() / "client_info.log");
  // Memory lines in the log are numbered from 1 while video cards are numbered from 0, and every
  // line ends in CR LF.
  EXPECT_NE(log.find("[Memory 1] Capacity=16GB, Frequency=4800MHz, Manufacturer=Kingston, Type=34\r\n"),
            std::string::npos);
  EXPECT_NE(log.find("[VideoCard 0] Name=NVIDIA GeForce RTX 4080, Manufacturer=NVIDIA, dwDedicatedVideoMemory=16376, "
                     "currentUsageMemory=0, budgetMemory=0, VendorID=10de, DeviceID=2704, DriverVersion=535.154.05, "
                     "DriverDate=\r\n"),
            std::string::npos);
  EXPECT_NE(log.find("Current Use Gpu totalMemoryMB: 16376, usedMemoryMB: 1024, freeMemoryMB: 15352\r\n"),
            std::string::npos);
  SetGpuAdapterSourceForTest(nullptr);
  FakeGpus().clear();
}

TEST(FixtureDetails, LaptopMakersAndIntegratedMemory) {
  GetClientInfo() = ClientInfo{};
  // LaptopCollection sets up the laptop fixture, its adapters and its fake tool for this scope.
  LaptopCollection laptop;
  GetHardwareInformation();
  ClientInfo& info = GetClientInfo();
  ASSERT_EQ(info.videoCards.size(), 2u);
  EXPECT_STREQ(info.videoCards[0].AdapterCompatibility, "Intel Corporation");
  EXPECT_STREQ(info.videoCards[0].Description, "Intel(R) Iris Xe Graphics");
  // The integrated Intel adapter reports no dedicated memory.
  EXPECT_EQ(info.videoCards[0].dwDedicatedVideoMemory, 0u);
  EXPECT_STREQ(info.videoCards[1].AdapterCompatibility, "NVIDIA");
  EXPECT_STREQ(info.videoCards[1].DriverVersion, "545.29.06");
  EXPECT_STREQ(info.videoCards[0].DriverVersion, "6.5.0-25-generic");  // no module version: the kernel's
  EXPECT_FALSE(info.hasRtx40Card);
  EXPECT_FALSE(info.chosenIsRtx40);
  // The chosen card is the RTX 3050 Mobile, so of the chosen-card flags only the RTX 30 one is
  // set.
  EXPECT_TRUE(info.chosenIsRtx30);
  EXPECT_FALSE(info.cpu.isHybrid);
  EXPECT_EQ(info.memoryModules[0].Type, 0x1A);
  EXPECT_EQ(info.memoryModules[1].Frequency, 3200);
  SetGpuAdapterSourceForTest(nullptr);
  FakeGpus().clear();
}

TEST(FixtureDetails, UnreadableSystemStillLogsTheSummary) {
  GetClientInfo() = ClientInfo{};
  TempDir empty;
  // An empty directory as the hardware root leaves every source unreadable. The root goes back to
  // "/" before the checks, so later tests read the real system.
  SetHardwareRoot(empty.dir().string());
  GetHardwareInformation();
  SetHardwareRoot("/");
  // With nothing read, the summary still has every key, with zeros, an os of 0.0.0 and empty
  // texts.
  EXPECT_EQ(FormatClientSummary(GetClientInfo()),
            "os=0.0.0; memory=0; dmemory=0; manufacture=; graphic-chip=; graphic-desc=; process-desc=; vendor=0; "
            "device=0;");
  EXPECT_TRUE(GetClientInfo().videoCards.empty());
}

// A second collection keeps the chosen index and a seen RTX 50 card.
TEST(FixtureDetails, SecondCollectionKeepsChoiceAndRtx50Flag) {
  GetClientInfo() = ClientInfo{};
  // Preset before collecting, to see what survives the collection.
  GetClientInfo().chosenCard = 1;
  GetClientInfo().hasRtx50Card = true;
  LaptopCollection laptop(100, "exit 1");  // nobody qualifies
  GetHardwareInformation();
  // No card qualifies, so the earlier index 1 stays, and an RTX 50 flag once set stays set.
  EXPECT_EQ(GetClientInfo().chosenCard, 1);
  EXPECT_TRUE(GetClientInfo().hasRtx50Card);
  SetGpuAdapterSourceForTest(nullptr);
  FakeGpus().clear();
  GetClientInfo() = ClientInfo{};
}

// A finished collection replaces the record, except the probe answers given
// while it ran; a collection keeps the probe answers of the record it copied.
TEST(FixtureDetails, PublishedCollectionKeepsProbeAnswers) {
  // live holds probe answers that must survive; collected carries the new figures.
  ClientInfo live;
  live.dmemory = 4096;
  live.videoCards.resize(2);
  live.rtSupportCache = 1;
  live.meshChecked = 1;
  live.meshSupported = 1;
  live.meshFromTable = true;
  ClientInfo collected;
  collected.dmemory = 2048;
  collected.videoCards.resize(1);
  CopyField(collected.graphicDesc, "NVIDIA GeForce RTX 3050 Mobile");
  // Everything except rtSupportCache, meshChecked, meshSupported and meshFromTable comes from
  // collected, including dmemory, the card list and the description.
  PublishCollected(live, std::move(collected));
  EXPECT_EQ(live.dmemory, 2048u);
  EXPECT_EQ(live.videoCards.size(), 1u);
  EXPECT_STREQ(live.graphicDesc, "NVIDIA GeForce RTX 3050 Mobile");
  EXPECT_EQ(live.rtSupportCache, 1);
  EXPECT_EQ(live.meshChecked, 1);
  EXPECT_EQ(live.meshSupported, 1);
  EXPECT_TRUE(live.meshFromTable);

  GetClientInfo() = ClientInfo{};
  // These probe answers are set before a real collection; the run copies this record, so they come
  // back unchanged.
  GetClientInfo().rtSupportCache = 0;
  GetClientInfo().meshChecked = 1;
  GetClientInfo().meshSupported = 1;
  LaptopCollection laptop;
  GetHardwareInformation();
  EXPECT_STREQ(GetClientInfo().graphicDesc, "NVIDIA GeForce RTX 3050 Mobile");
  EXPECT_EQ(GetClientInfo().rtSupportCache, 0);
  EXPECT_EQ(GetClientInfo().meshChecked, 1);
  EXPECT_EQ(GetClientInfo().meshSupported, 1);
  SetGpuAdapterSourceForTest(nullptr);
  FakeGpus().clear();
  GetClientInfo() = ClientInfo{};
}

struct SmiCase {
  const char* name;
  const char* body;
  int32_t total, used, free;
};

class NvidiaSmiOutputs : public ::testing::TestWithParam<SmiCase> {};

TEST_P(NvidiaSmiOutputs, FiguresComeFromTheFirstLineOnly) {
  const SmiCase& c = GetParam();
  GetClientInfo() = ClientInfo{};
  // Sentinel figures that must stay untouched whenever the tool's output is refused.
  GetClientInfo().totalMemoryMB = 111;
  GetClientInfo().usedMemoryMB = 11;
  GetClientInfo().freeMemoryMB = 100;
  SetGpuAdapterSourceForTest(&FakeGpuSource);
  FakeGpus() = {Gpu(0x10DE, 0x2704, 16376)};
  // A short bound, so the hanging case is cut off quickly.
  SetNvidiaSmiTimeout(300);
  FixtureMachine m("desktop");
  FakeNvidiaSmi smi(c.body);
  TempDir cwd;
  CurrentDir in(cwd.dir());
  auto start = std::chrono::steady_clock::now();
  ClientInfo& info = GetClientInfo();
  // Only the video card data is read here, not the full collection.
  ReadVideoCardData(info);
  // A hanging tool is cut off; the bound here is generous, not a speed check.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(info.totalMemoryMB, c.total);
  EXPECT_EQ(info.usedMemoryMB, c.used);
  EXPECT_EQ(info.freeMemoryMB, c.free);
  SetNvidiaSmiTimeout(5000);
  SetGpuAdapterSourceForTest(nullptr);
  FakeGpus().clear();
  GetClientInfo() = ClientInfo{};
}

// Only the first line counts, so two_gpus reads 8188 and 1024 and derives a free figure of 8188 −
// 1024 = 7164. Output with no comma, non-numeric fields, one bad number or nothing at all keeps
// the sentinels. The hanging case prints a good line before sleeping, yet it is cut off and that
// line is not used.
INSTANTIATE_TEST_SUITE_P(Outputs, NvidiaSmiOutputs,
                         ::testing::Values(SmiCase{"normal", "echo '8188, 1024'", 8188, 1024, 7164},
                                           SmiCase{"two_gpus", "printf '8188, 1024\\n24564, 0\\n'", 8188, 1024, 7164},
                                           SmiCase{"no_comma",
                                                   "echo 'NVIDIA-SMI has failed because it could not communicate'", 111,
                                                   11, 100},
                                           SmiCase{"not_numbers", "echo '[N/A], [N/A]'", 111, 11, 100},
                                           SmiCase{"half_number", "echo '8188, oops'", 111, 11, 100},
                                           SmiCase{"empty", "exit 0", 111, 11, 100},
                                           SmiCase{"hanging", "echo '8188, 1'; exec sleep 60", 111, 11, 100}),
                         [](const ::testing::TestParamInfo<SmiCase>& p) { return std::string(p.param.name); });

TEST(NvidiaSmi, MissingToolLeavesFigures) {
  // A tool that cannot be found is reported as not started rather than as an exit status.
  CommandResult r = RunCommandCapture({"qm-no-such-tool-here"}, 1000);
  EXPECT_FALSE(r.started);
}

TEST(NvidiaSmi, CapturesOutputAndErrorTogether) {
  // Standard output and standard error land in one output string, and the exit status is kept.
  CommandResult r = RunCommandCapture({"sh", "-c", "echo out; echo err >&2; exit 3"}, 5000);
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 3);
  EXPECT_NE(r.output.find("out\n"), std::string::npos);
  EXPECT_NE(r.output.find("err\n"), std::string::npos);
}

TEST(NvidiaSmi, ArgumentsReachTheToolUnchanged) {
  // The arguments reach the program as they are, with no shell to split "a b", expand $(x) or act
  // on the semicolon.
  CommandResult r = RunCommandCapture({"printf", "%s|", "a b", "$(x)", ";"}, 5000);
  EXPECT_EQ(r.output, "a b|$(x)|;|");
}

// The tool holds only standard input, output and error: a descriptor of
// ours opened without close-on-exec (as the engine opens its own) is not
// among its descriptors.
TEST(NvidiaSmi, ToolGetsNoDescriptorOfOurs) {
  int ours = open("/dev/null", O_RDONLY);  // no O_CLOEXEC, on purpose
  // Descriptors 0 to 2 are already taken, so ours is at least 3 and would show in the listing if
  // the tool had it.
  ASSERT_GE(ours, 3);
  // $$ is the shell's own process, so the listing shows the descriptors the tool started with.
  CommandResult r = RunCommandCapture({"sh", "-c", "ls /proc/$$/fd"}, 5000);
  close(ours);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.output, "0\n1\n2\n");
}

// Choice cases: dedicated MB and availability per controller, then the
// index chosen from an unset (-1) start.
struct ChoiceCase {
  const char* name;
  // Each pair is dedicated memory in MB and an availability value; in these cases 3 counts as
  // available and 8 does not.
  std::vector<std::pair<uint32_t, int32_t>> cards;
  int32_t start;
  int32_t chosen;
};

class CardChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(CardChoice, Chooses) {
  // Cards are added in controller order, and Finish returns the chosen index.
  CardChooser c(GetParam().start);
  for (auto [mb, avail] : GetParam().cards) c.Add(mb, avail);
  EXPECT_EQ(c.Finish(), GetParam().chosen);
}

// In these cases the available card with the most dedicated memory wins, the earlier one on a tie.
// When none is available, the largest is still chosen from an unset start, while an earlier choice
// is kept. With no cards, an unset start becomes 0, and an available card replaces an earlier
// choice.
INSTANTIATE_TEST_SUITE_P(Cases, CardChoice,
                         ::testing::Values(ChoiceCase{"growing", {{2048, 3}, {8192, 3}}, -1, 1},
                                           ChoiceCase{"shrinking", {{8192, 3}, {2048, 3}}, -1, 0},
                                           ChoiceCase{"unavailable_bigger_later", {{4096, 3}, {8192, 8}}, -1, 0},
                                           ChoiceCase{"none_available", {{1024, 8}, {4096, 8}, {4096, 8}}, -1, 1},
                                           ChoiceCase{"all_small", {{128, 3}, {64, 3}}, -1, 0},
                                           ChoiceCase{"equal_memory_earlier", {{0, 3}, {0, 3}}, -1, 0},
                                           ChoiceCase{"integrated_then_discrete", {{0, 3}, {4096, 3}}, -1, 1},
                                           ChoiceCase{"no_controllers", {}, -1, 0},
                                           ChoiceCase{"earlier_choice_kept", {{64, 8}}, 3, 3},
                                           ChoiceCase{"earlier_choice_replaced", {{4096, 3}}, 3, 0}),
                         [](const ::testing::TestParamInfo<ChoiceCase>& p) { return std::string(p.param.name); });

// The cases fix the naming: the bracketed part of a device name is preferred, AMD and Intel get
// their own prefixes, other vendors get the vendor name in front, and an empty device name falls
// back to "Device" plus the id in hex.
TEST(Adapters, DescriptionsAndMakers) {
  struct Case {
    uint32_t vendor;
    const char* vendorName;
    const char* deviceName;
    const char* description;
    const char* maker;
  } cases[] = {
      {0x10DE, "NVIDIA Corporation", "AD103 [GeForce RTX 4080]", "NVIDIA GeForce RTX 4080", "NVIDIA"},
      {0x1002, "Advanced Micro Devices, Inc. [AMD/ATI]", "Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]",
       "AMD Radeon RX 6800/6800 XT / 6900 XT", "Advanced Micro Devices, Inc."},
      {0x8086, "Intel Corporation", "HD Graphics 530", "Intel(R) HD Graphics 530", "Intel Corporation"},
      {0x15AD, "VMware", "SVGA II Adapter", "VMware SVGA II Adapter", "VMware"},
      {0x10DE, "NVIDIA Corporation", "", "NVIDIA Device 2704", "NVIDIA"},
  };
  for (const Case& c : cases) {
    PciDisplayDevice d;
    d.slot = "0000:09:00.0";
    d.vendor = c.vendor;
    d.device = 0x2704;
    d.vendorName = c.vendorName;
    d.deviceName = c.deviceName;
    EXPECT_EQ(AdapterDescription(d), c.description);
    // The maker text shortens "NVIDIA Corporation" to "NVIDIA" and drops the bracketed part of the
    // AMD name, leaving the other names as they are.
    EXPECT_EQ(MakerText(c.vendor, c.vendorName), c.maker);
  }
}

TEST(Adapters, RtxSeriesFlags) {
  struct Case {
    const char* desc;
    bool rtx40;
  } cases[] = {{"NVIDIA GeForce RTX 4080", true},  {"NVIDIA GeForce RTX 4060 Ti", true},
               {"NVIDIA Quadro RTX 4000", false},  {"NVIDIA RTX 4000 Ada Generation", false},
               {"NVIDIA GeForce RTX 3080", false}, {"NVIDIA GeForce RTX 4090 Laptop GPU", true}};
  // In these cases only GeForce model numbers match the series; the Quadro card and the RTX 4000
  // Ada card do not.
  for (const Case& c : cases) EXPECT_EQ(IsRtxSeries(c.desc, "40"), c.rtx40) << c.desc;
  EXPECT_TRUE(IsRtxSeries("NVIDIA GeForce RTX 5090", "50"));
}

// Runs on the host with the real root, so only the summary's shape and a few bounds are checked.
TEST(RealMachine, CollectionIsWellFormed) {
  GetClientInfo() = ClientInfo{};
  SetHardwareRoot("/");
  TempDir cwd;
  CurrentDir in(cwd.dir());
  GetHardwareInformation();
  const ClientInfo& info = GetClientInfo();
  std::string s = FormatClientSummary(info);
  std::regex shape(
      "os=\\d+\\.\\d+\\.\\d+; memory=\\d+; dmemory=\\d+; manufacture=[^;]*; graphic-chip=[^;]*; "
      "graphic-desc=[^;]*; process-desc=[^;]*; vendor=\\d+; device=\\d+;");
  EXPECT_TRUE(std::regex_match(s, shape)) << s;
  EXPECT_GT(info.memory, 0);
  EXPECT_GT(info.cpu.numLogicalCores, 0);
  // The OS major number is expected to be 10 even on this host.
  EXPECT_EQ(info.osMajor, 10u);
  EXPECT_TRUE(fs::exists(cwd.dir() / "client_info.log"));
  GetClientInfo() = ClientInfo{};
}

TEST(RealMachine, VulkanAnswersOnTheSoftwareDevice) {
  std::vector<GpuAdapter> all = EnumerateGpuAdapters();
  bool cpu_device = false;
  for (const GpuAdapter& a : all) cpu_device = cpu_device || a.cpu;
  // Skipped unless the host has a software (CPU) Vulkan device.
  if (!cpu_device) GTEST_SKIP() << "no software Vulkan device installed";
  bool hardware = false;
  for (const GpuAdapter& a : all) {
    if (a.cpu) {
      // A software device reports no dedicated memory.
      EXPECT_EQ(a.dedicatedMB, 0u) << a.name;
    } else {
      hardware = true;
    }
  }
  if (hardware) return;
  // Only a software renderer: it offers no hardware features and the
  // DirectX 12 gate stays shut.
  GpuAdapter probe;
  // With only software devices present, the probe adapter found for this id is a software one.
  ASSERT_TRUE(FindProbeAdapter(0x10DE, 0x2704, &probe));
  EXPECT_TRUE(probe.cpu);
  EXPECT_FALSE(HasHardwareVulkan());
  ClientInfo info;
  info.osMajor = 10;
  info.osBuild = 19045;
  info.vendor = 0x1234;
  // These Windows-10-like version values pass the version part of the gate, so the false answer
  // comes from the missing hardware Vulkan device.
  EXPECT_FALSE(SupportsDx12(info));
  EXPECT_FALSE(SupportsRayTracing(info));
}

}  // namespace
