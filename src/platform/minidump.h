// Minidump ("MDMP") writer for the running process, with what Linux gives:
// system information, the exception, every thread (with its name; the faulting one with its
// registers and stack; the others with the stack pointer and instruction
// pointer the kernel reports for them, and their stacks), the modules mapped
// from files (/proc/self/maps) with their build ids, open descriptors as handle data, an empty
// unloaded-module list, the process id, and the raw texts of
// /proc/self/maps, /proc/self/status and /proc/self/cmdline in the
// Linux-specific streams that crash tools know.
//
// Async-signal-safe: raw system calls only, no allocation, no locks. Uses
// static buffers: one dump at a time per process.
#pragma once

#include <sys/types.h>
#include <cstdint>

namespace qm::platform {

// Stream types of the format (a subset).
enum MinidumpStreamType : uint32_t {
  kMdThreadList = 3,
  kMdModuleList = 4,
  kMdMemoryList = 5,
  kMdException = 6,
  kMdSystemInfo = 7,
  kMdHandleData = 12,
  kMdUnloadedModuleList = 14,
  kMdMiscInfo = 15,
  kMdThreadNames = 24,
  kMdLinuxProcStatus = 0x47670003,
  kMdLinuxCmdLine = 0x47670006,
  kMdLinuxMaps = 0x47670009,
};

constexpr uint32_t kMinidumpSignature = 0x504d444d;  // "MDMP"
constexpr uint32_t kMinidumpVersion = 0xa793;
constexpr uint32_t kMdContextAmd64Size = 1232;
constexpr uint16_t kMdCpuArchitectureAmd64 = 9;
constexpr uint32_t kMdOsLinux = 0x8201;

struct MinidumpCrash {
  pid_t tid = 0;                   // the faulting thread
  int signo = 0;                   // exception code: the signal number
  int code = 0;                    // exception flags: the signal's si_code
  uint64_t address = 0;            // the faulting address
  const void* ucontext = nullptr;  // ucontext_t* of the faulting thread
};

// Writes the dump to fd (at its current position, which should be 0).
// dump_type goes into the header's flags. crash may be null: then the calling
// thread is the dump's thread and there is no exception stream. Returns 0, or
// the errno of the first failed write.
int WriteMinidump(int fd, uint32_t dump_type, const MinidumpCrash* crash);

}  // namespace qm::platform
