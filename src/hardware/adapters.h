// The video-controller step of the collection: PCI display devices, their
// memory figures, the "nvidia-smi" query and the choice of one adapter.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hardware/client_info.h"

namespace qm::hardware {

// One PCI display controller (class 0x03xx) under the hardware root.
struct PciDisplayDevice {
  std::string slot;  // "0000:01:00.0"
  uint32_t vendor = 0;
  uint32_t device = 0;
  std::string vendorName;  // from pci.ids
  std::string deviceName;  // from pci.ids
  std::string driver;      // bound kernel driver, empty when none
};

// Every display controller, in bus order, through libpci over the sysfs tree
// and the pci.ids file under the root (the system's file when the root has
// none).
std::vector<PciDisplayDevice> ListDisplayDevices();

// The maker text Windows gives the adapter ("NVIDIA", "Advanced Micro
// Devices, Inc.", "Intel Corporation"), else the pci.ids vendor name.
std::string MakerText(uint32_t vendor, const std::string& pci_vendor_name);

// The adapter's marketing name as drivers show it, e.g. "NVIDIA GeForce RTX
// 4080": the proprietary driver's model text when it reports one, else built
// from the pci.ids name.
std::string AdapterDescription(const PciDisplayDevice& d);

// A finished child process.
struct CommandResult {
  bool started = false;
  bool timedOut = false;
  int exitStatus = -1;
  std::string output;  // standard output and standard error together
};

// Runs argv (no shell; the program looked up on PATH) with no standard input,
// collecting its output up to 1 MB; a child still running after timeout_ms is
// killed and reaped.
CommandResult RunCommandCapture(const std::vector<std::string>& argv, int timeout_ms);

// Parses the first line of the memory query's output into total and used MB.
// False with nothing changed when the line has no comma; throws
// std::invalid_argument or std::out_of_range when a figure is no number.
bool ParseNvidiaSmiMemory(const std::string& output, int32_t* total_mb, int32_t* used_mb);

// The time the "nvidia-smi" query may take (5000 ms by default).
void SetNvidiaSmiTimeout(int milliseconds);

// The choice of the adapter, fed one controller at a time in walk order.
class CardChooser {
 public:
  explicit CardChooser(int32_t chosen) : chosen_(chosen) {}
  // availability < 0: not reported.
  void Add(uint32_t dedicated_mb, int32_t availability);
  // The chosen index after the walk.
  int32_t Finish();

 private:
  int32_t chosen_;
  int32_t index_ = 0;
  int32_t maxDedicated_ = -1;
  int32_t fallbackCard_ = -1;
};

// The availability code Windows reports: 3 (running) for a controller with a
// bound driver, 8 (off line) otherwise.
int32_t AvailabilityOf(const PciDisplayDevice& d);

// Fills the record's video cards, chosen card, "nvidia-smi" figures and the
// RTX 40/50 flags.
bool ReadVideoCardData(ClientInfo& info);

}  // namespace qm::hardware
