// The graphics probe program: the device list comes from the child, equal
// to the one listed in-process, without the Vulkan loader in this process.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hardware/gpu_probe.h"

namespace qm::hardware {
namespace {

bool LoaderMapped() {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find("libvulkan") != std::string::npos;
}

void ExpectSame(const std::vector<GpuAdapter>& a, const std::vector<GpuAdapter>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(a[i].name);
    EXPECT_EQ(a[i].vendor, b[i].vendor);
    EXPECT_EQ(a[i].device, b[i].device);
    EXPECT_EQ(a[i].name, b[i].name);
    EXPECT_EQ(a[i].cpu, b[i].cpu);
    EXPECT_EQ(a[i].integrated, b[i].integrated);
    EXPECT_EQ(a[i].apiVersion, b[i].apiVersion);
    EXPECT_EQ(a[i].rayTracing, b[i].rayTracing);
    EXPECT_EQ(a[i].meshShader, b[i].meshShader);
    EXPECT_EQ(a[i].dedicatedMB, b[i].dedicatedMB);
  }
}

TEST(GpuProbeProgram, ListsTheDevicesInAChildWithoutMappingTheLoaderHere) {
  SetGpuProbeProgramPath(QM_GPU_PROBE_PROGRAM);
  std::vector<GpuAdapter> probed = EnumerateGpuAdapters();
  bool hardware = HasHardwareVulkan();
  EXPECT_FALSE(LoaderMapped());
  // The same record as when listed in this process.
  std::vector<GpuAdapter> here = VulkanAdapters();
  ExpectSame(probed, here);
  bool expected = false;
  for (const auto& a : here) expected = expected || (!a.cpu && a.apiVersion >= (1u << 22 | 1u << 12));
  EXPECT_EQ(hardware, expected);
  SetGpuProbeProgramPath("");
}

TEST(GpuProbeProgram, AFailingProgramMeansNoDevice) {
  // Exits 1 without a record.
  SetGpuProbeProgramPath("/bin/false");
  EXPECT_TRUE(EnumerateGpuAdapters().empty());
  EXPECT_FALSE(LoaderMapped());
  // Exits 0 with no end line: cut short.
  SetGpuProbeProgramPath("/bin/true");
  EXPECT_TRUE(EnumerateGpuAdapters().empty());
  SetGpuProbeProgramPath("");
}

TEST(GpuProbeRecords, RoundTripKeepsEveryFieldAndNamesStayOnOneLine) {
  GpuAdapter a;
  a.vendor = 0x10de;
  a.device = 0x2684;
  a.name = "Card\twith\nodd name";
  a.apiVersion = 0x403000;
  a.rayTracing = true;
  a.meshShader = true;
  a.dedicatedMB = 24564;
  a.usageMB = 812;
  a.budgetMB = 22000;
  GpuAdapter b;
  b.vendor = 0x10005;
  b.name = "llvmpipe (LLVM 15.0.6, 256 bits)";
  b.cpu = true;
  b.integrated = false;
  // Lines the child's libraries print around the records are skipped.
  std::string text = "WARNING: lavapipe is not a conformant vulkan implementation\n" + FormatGpuRecords({a, b});
  std::vector<GpuAdapter> back;
  ASSERT_TRUE(ParseGpuRecords(text, &back));
  a.name = "Card with odd name";
  ExpectSame(back, {a, b});
  EXPECT_EQ(back[0].usageMB, 812);
  EXPECT_EQ(back[0].budgetMB, 22000);
}

TEST(GpuProbeRecords, MalformedOrUnfinishedTextIsRefused) {
  const std::string good = "gpu\t1\t2\t0\t0\t4198400\t0\t0\t0\t0\t0\tname\n";
  const char* bad[] = {
      "",                                                                   // nothing
      "gpu\t1\t2\t0\t0\t4198400\t0\t0\t0\t0\t0\tname\n",                    // no end line
      "gpu\t1\t2\t0\t0\t4198400\t0\t0\t0\t0\t0\tname\nend",                 // end line cut
      "gpu\t1\t2\t0\t0\t4198400\t0\t0\t0\t0\nend\n",                        // a field short
      "gpu\tx\t2\t0\t0\t4198400\t0\t0\t0\t0\t0\tn\nend\n",                  // not a number
      "gpu\t-1\t2\t0\t0\t4198400\t0\t0\t0\t0\t0\tn\nend\n",                 // a sign
      "gpu\t4294967296\t2\t0\t0\t1\t0\t0\t0\t0\t0\tn\nend\n",               // over 32 bits
      "gpu\t1\t2\t2\t0\t1\t0\t0\t0\t0\t0\tn\nend\n",                        // a flag not 0 or 1
      "gpu\t1\t2\t0\t0\t1\t0\t0\t0\t2147483648\t0\tn\nend\n",               // usage over int32
      "gpu\t1\t2\t0\t0\t1\t0\t0\t0\t0\t99999999999999999999999\tn\nend\n",  // overflow
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    std::vector<GpuAdapter> out(1);
    EXPECT_FALSE(ParseGpuRecords(text, &out));
    EXPECT_EQ(out.size(), 1u);  // unchanged
  }
  std::vector<GpuAdapter> out;
  ASSERT_TRUE(ParseGpuRecords(good + "end\n", &out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].name, "name");
  ASSERT_TRUE(ParseGpuRecords("end\n", &out));
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace qm::hardware
