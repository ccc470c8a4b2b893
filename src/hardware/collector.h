// The hardware collection: the readers that fill ClientInfo from the system
// under the hardware root (hw_base.h), and the collection that runs them.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <string>

#include "hardware/client_info.h"

namespace qm::hardware {

// The Windows version the launcher answers as: scripts and grading compare
// Windows versions.
inline constexpr const char kOsVersionAnswer[] = "10.0.19045";
inline constexpr const char kOsBuildAnswer[] = "19045";

// Fills the record; start-up and qm_do_get_client_info call it. The
// collection runs on a copy of the record and replaces the record only at
// the end, under its lock: exports never wait for the readers or the tools,
// and never see a half-filled record. Collections take turns.
void GetHardwareInformation();

// The start-up collection: GetHardwareInformation on a thread of its own,
// so that start-up goes on meanwhile. Until it has put its record in place,
// WaitStartupCollection (which every export reading the record calls first)
// waits for it: no script ever reads the record before the first collection.
void StartHardwareInformation();
void WaitStartupCollection();

// The start-up collection's graphics probe is a child process that takes a
// good share of a core for a while; started during the start page's load it
// slows the load down. HoldStartupProbe (before StartHardwareInformation)
// makes the collection wait before the probe until ReleaseStartupProbe (the
// start page has loaded), `bound_ms` after the hold at the latest, or at once
// when something waits for the record (WaitStartupCollection): no reader
// ever waits on the page.
void HoldStartupProbe(int bound_ms);
void ReleaseStartupProbe();
// Called by the collection before the probe: waits while the probe is held
// (only on the start-up collection's thread).
void WaitStartupProbeGate();

// Replaces `live` with a finished collection, keeping the answers the probes
// recorded in `live` meanwhile. The caller holds the record's lock
// exclusively.
void PublishCollected(ClientInfo& live, ClientInfo&& collected);

// Runs the six readers on the record; false when the system cannot be read
// at all (the root holds neither /proc nor /sys).
bool CollectSystemData(ClientInfo& info);

// The processor part (vendor, brand, cores, caches); 0, or 1..3 when the
// topology could not be read.
int ReadCpuData(CPUData& cpu);

bool ReadBaseBoardData(ClientInfo& info);
bool ReadOsData(ClientInfo& info);
bool ReadBiosData(ClientInfo& info);
bool ReadMemoryData(ClientInfo& info);
bool ReadProcessorData(ClientInfo& info);

// Whole GiB of memory the system has online (memory blocks, else MemTotal
// rounded up), for when the modules cannot be read.
uint32_t SystemMemoryGb();

// A "MM/DD/YYYY" firmware date as a date-time text "YYYYMMDD000000.000000+000".
std::string DmiDateToDateTime(const std::string& date);

bool CpuListContains(const std::string& list, int cpu);

// A readers-writer lock that lets a waiting writer in first: new readers
// wait behind it, so workers that keep calling the exports cannot hold a
// collection off indefinitely. Not recursive for readers. Usable with
// std::unique_lock and std::shared_lock.
class ClientInfoMutex {
 public:
  ClientInfoMutex();
  ~ClientInfoMutex();
  ClientInfoMutex(const ClientInfoMutex&) = delete;
  ClientInfoMutex& operator=(const ClientInfoMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t lock_;
};

// The lock of the record: a collection holds it exclusively while it copies
// the record and while it puts the filled copy in place; the exports hold it
// shared.
ClientInfoMutex& ClientInfoLock();

// CPUID on x86 processors; false elsewhere.
bool Cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]);
// XGETBV of register 0; 0 where the processor lacks it.
uint64_t ReadXcr0();

// The processor's vector instruction sets (CPUID; AVX only where the system
// saves its registers).
struct SimdSupport {
  bool sse = false, sse2 = false, sse3 = false, ssse3 = false, sse4_1 = false, sse4_2 = false, sse4a = false,
       sse5 = false, avx = false;
};
SimdSupport CpuSimdSupport();

}  // namespace qm::hardware
