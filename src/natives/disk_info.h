// Disk questions the scripts ask: free space, network drives, slimming advice.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qm::natives {

// Space available to the caller and total size of the file system holding a
// system path, in bytes. False when the question cannot be answered.
using SpaceQuery = std::function<bool(const std::string& system_path, uint64_t& available, uint64_t& total)>;

bool QuerySpace(const std::string& system_path, uint64_t& available, uint64_t& total);

// Replaces the space answer (tests); an empty function restores the system's.
void SetSpaceQueryForTest(SpaceQuery query);

// Whether the path lies on a network file system, by the mount table
// (mounts_file is /proc/self/mounts unless a test names another).
bool IsNetworkPath(const std::string& system_path, const std::string& mounts_file = "/proc/self/mounts");

// The slimming advice: 0 (suggest freeing space) when under 50 GiB are free
// or under a fifth of the drive, -1 otherwise; 0 when not answerable.
int32_t SuggestSlim(uint64_t available, uint64_t total);

// Free (to the caller) and total space of the drive holding a GBK path, in
// megabytes counted from whole kibibytes; none for a network path or when
// the question cannot be answered.
struct DiskSpace {
  double free_megabytes = 0;
  double total_megabytes = 0;
};
std::optional<DiskSpace> DiskSpaceOf(const std::string& gbk_path);

// The slimming advice for the drive of a GBK path ("X:..."); 0 without a
// drive or when the space is not known.
int32_t SuggestSlimFor(const std::string& gbk_path);

}  // namespace qm::natives
