// The dual-channel memory check and the SMBIOS memory-device answer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qm::hardware {

// One installed module as the check sees it.
struct SlotModule {
  uint64_t capacity = 0;  // bytes
  std::string locator;    // device locator text
};

struct DualChannelVerdict {
  bool result = false;  // two equal modules could still be paired
  std::string gather;   // the text after "DualChannelInfo="
};

// Classifies the modules by slot name and size; the modules come in the
// order the system lists them.
DualChannelVerdict EvaluateDualChannel(const std::vector<SlotModule>& modules);

// The check behind qm_can_dual_channel on this machine's modules; records
// the "DualChannelInfo" gather line.
bool CheckDualChannel();

bool IsKnownLocator(const std::string& locator);
int32_t SlotPosition(int32_t position, bool lettered);
bool IsChannelLetter(char c);
bool IsSlotDigit(char c);
bool HasChannelWord(const std::string& locator);

// Speed and type of the first memory device of the SMBIOS table; 0 and 0
// when there is none.
void GetMemoryInfo(int32_t* speed, int32_t* type);

// The machine's memory as the system's memory status gives it: load in
// percent, physical memory and memory with the swap ("page file") in bytes,
// and the user address space with what this process leaves of it.
struct MemoryStatus {
  int32_t load_percent = 0;
  uint64_t total_phys = 0, avail_phys = 0;
  uint64_t total_page_file = 0, avail_page_file = 0;
  uint64_t total_virtual = 0, avail_virtual = 0;
};
MemoryStatus CurrentMemoryStatus();

}  // namespace qm::hardware
