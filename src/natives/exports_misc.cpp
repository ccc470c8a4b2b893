/*
 * Implements the miscellaneous script natives: version texts, launch flags, script-set switches,
 * salted scrambling, network speed, internet-café detection and updater requests. Each export runs
 * its body inside ExportBarrier; where the export returns a value, the fallback it passes is its
 * answer on failure. qm_get_speed goes through NetworkSpeed, which reads the system's running
 * counters and then, under g_speed_mutex, has UpdateSpeed turn them into rates against one sample
 * shared by every caller. As a result, each rate covers the span since the last sampling call from
 * anyone. The café check keeps the marker file it opens in g_cafe_file.
 */
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "channel/machine_id.h"
#include "hardware/client_info.h"
#include "natives/exports_misc.h"
#include "natives/launch_texts.h"
#include "platform/codepage.h"
#include "platform/named_mutex.h"
#include "platform/path.h"
#include "runtime/export_guard.h"
#include "runtime/folders.h"
#include "runtime/hooks.h"
#include "runtime/log.h"
#include "runtime/system.h"
#include "runtime/text.h"

namespace qm::natives {
namespace {

// Written by qm_SetInInner and read through GetInInner; it is atomic, so neither side needs a
// lock.
std::atomic<bool> g_in_inner{false};

// Guards g_speed_sample, the one sample that every qm_get_speed call measures against and then
// replaces.
std::mutex g_speed_mutex;
SpeedSample g_speed_sample;

// The internet-café marker file stays open for the life of the process.
std::atomic<int> g_cafe_file{-1};

// The café check looks only at whether a named mutex with this name exists, not at who holds it.
const char kCafeMutex[] = "822dbb0d-0c67-48ba-9ac7-913ac3e5f7ad";

}  // namespace

bool GetInInner() { return g_in_inner.load(); }

// A sample whose seconds is 0 counts as empty, so the first call reports 0 and only stores the
// counters. Example: a sample of 8000 received at second 10 and a call with 24000 at second 12
// give (16000 / 2) / 8 = 1000. Unsigned subtraction keeps the difference right across one wrap of
// the counters.
void UpdateSpeed(SpeedSample& sample, uint32_t received_bits, uint32_t sent_bits, long long now_seconds,
                 uint32_t& recv_rate, uint32_t& send_rate) {
  if (sample.seconds == 0) {
    recv_rate = send_rate = 0;
  } else if (now_seconds <= sample.seconds) {
    // No whole second since the sample: keep it (so the next call measures a
    // real interval) and repeat the last rates.
    recv_rate = sample.last_recv_rate;
    send_rate = sample.last_send_rate;
    return;
  } else {
    uint32_t elapsed = uint32_t(now_seconds - sample.seconds);
    // elapsed is at least 1 here, so the division is safe, and partial seconds are cut off by the
    // whole-second clock.
    recv_rate = (received_bits - sample.received_bits) / elapsed / 8;
    send_rate = (sent_bits - sample.sent_bits) / elapsed / 8;
  }
  sample.received_bits = received_bits;
  sample.sent_bits = sent_bits;
  sample.seconds = now_seconds;
  sample.last_recv_rate = recv_rate;
  sample.last_send_rate = send_rate;
}

bool NetworkSpeed(uint32_t& recv_rate, uint32_t& send_rate) {
  uint32_t received = 0, sent = 0;
  if (!runtime::GetStatisticOfSysNetworkFlow(&received, &sent)) {
    printf("GetStatisticOfSysNetworkFlow == false\n");
    return false;
  }
  // steady_clock is used so that changes to the wall clock never yield negative spans. The +1
  // keeps a real reading from ever equalling 0, the empty-sample mark in UpdateSpeed.
  long long now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count() +
      1;  // never 0
  // The lock covers the whole read-and-replace of the shared sample, so two callers cannot both
  // measure against the same old sample.
  std::lock_guard<std::mutex> lock(g_speed_mutex);
  UpdateSpeed(g_speed_sample, received, sent, now, recv_rate, send_rate);
  return true;
}

// Answers true whenever the mutex exists, even if the marker file cannot be opened. An empty
// marker_file skips the file entirely.
bool IsInternetCafe(const std::string& marker_file) {
  if (!platform::NamedMutexExists(kCafeMutex)) return false;
  if (!marker_file.empty()) {
    std::string sys = platform::ToSystemPath(marker_file);
    // The file is created or emptied, and O_CLOEXEC keeps the descriptor out of spawned programs.
    int fd = open(sys.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      // exchange makes a repeated call close the descriptor it replaces, so at most one marker
      // descriptor stays open.
      int old = g_cafe_file.exchange(fd);
      if (old >= 0) close(old);
    }
  }
  return true;
}

}  // namespace qm::natives

QM_EXPORT const char* qm_get_app_version(void) {
  return qm::runtime::ExportBarrier<const char*>("", [&]() -> const char* { return qm::runtime::VERSION_STRING; });
}

QM_EXPORT const char* qm_get_cef_version(void) {
  return qm::runtime::ExportBarrier<const char*>("", [&]() -> const char* { return qm::runtime::g_cef_version; });
}

QM_EXPORT const char* qm_get_cmdline(void) {
  return qm::runtime::ExportBarrier<const char*>(
      "", [&]() -> const char* { return qm::runtime::GetLaunchState().command_line.c_str(); });
}

QM_EXPORT bool qm_cef_gpu_disabled(void) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool { return qm::runtime::GetLaunchState().gpu_disabled; });
}

QM_EXPORT bool qm_first_time_launched(void) {
  return qm::runtime::ExportBarrier<bool>(false,
                                          [&]() -> bool { return qm::runtime::GetLaunchState().first_time_launched; });
}

QM_EXPORT bool qm_get_bq_home(char* path, int32_t len) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool {
    if (!path || len == 0) {
      qm::runtime::LogInvalidParameter("qm_get_bq_home");
      return false;
    }
    // CopyWhole writes only when the whole text fits, so a caller never receives a shortened path.
    return qm::runtime::CopyWhole(path, len, qm::runtime::GetLaunchState().bq_home_dir);
  });
}

QM_EXPORT bool qm_get_vj_patcher_parameter(char* p, int32_t len) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool {
    if (!p || len == 0) {
      qm::runtime::LogInvalidParameter("qm_get_vj_patcher_parameter");
      return false;
    }
    return qm::runtime::CopyWhole(p, len, qm::runtime::GetLaunchState().vj_patcher_parameter);
  });
}

QM_EXPORT void qm_SetIsRqo(bool b) {
  qm::runtime::ExportBarrier([&] { qm::runtime::g_is_rqo.store(b); });
}
QM_EXPORT bool qm_GetIsRqo(void) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool { return qm::runtime::g_is_rqo.load(); });
}
QM_EXPORT void qm_SetIsNewRtSwitch(bool bNewRtSwitch) {
  qm::runtime::ExportBarrier([&] { qm::runtime::g_new_rt_switch.store(bNewRtSwitch); });
}
QM_EXPORT void qm_SetInInner(bool bIn) {
  qm::runtime::ExportBarrier([&] { qm::natives::g_in_inner.store(bIn); });
}

QM_EXPORT void qm_get_gather_id(char* id, int32_t len) {
  qm::runtime::ExportBarrier([&] {
    if (!id) return;
    std::string key = qm::runtime::GetClientKey();
    // Copies only when the key plus its NUL fits. A 10-character key needs len of at least 11;
    // otherwise id is left as it was.
    if (key.empty() || len <= 0 || key.size() + 1 > size_t(len)) return;
    memcpy(id, key.c_str(), key.size() + 1);
  });
}

QM_EXPORT void qm_encrypt_string(const char* input, int32_t len, char* output, int32_t lenOut) {
  qm::runtime::ExportBarrier([&] {
    // The hex text needs two characters a byte and its terminator.
    if (!input || !output || len <= 0 || lenOut <= 0 || int64_t(lenOut) < 2 * int64_t(len) + 1) {
      qm::runtime::LogPrintf("qm_encrypt_string parameter in invalid");
      return;
    }
    // With len 5 the hex text is 10 characters, so 11 bytes are copied including the terminator,
    // which the check above guarantees fit.
    std::string hex = qm::channel::ScrambleToHexWithMachineSalt(input, size_t(len));
    memcpy(output, hex.c_str(), hex.size() + 1);
  });
}

QM_EXPORT bool qm_decrypt_string(const char* input, int32_t len, char* output, int32_t lenOut) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool {
    if (!input || !output || len <= 0 || lenOut <= 0) {
      qm::runtime::LogInvalidParameter("qm_decrypt_string");
      return false;
    }
    std::vector<uint8_t> plain;
    if (!qm::channel::UnscrambleFromHexWithMachineSalt(std::string_view(input, size_t(len)), plain)) return false;
    // The unscrambled bytes need one more byte for the NUL. Bytes that are themselves 0 are copied
    // as they are, so the text may end early for a C-string reader.
    if (plain.size() + 1 > size_t(lenOut)) return false;
    // An empty result skips memcpy, since its data pointer may be null, but still receives the
    // terminator.
    if (!plain.empty()) memcpy(output, plain.data(), plain.size());
    output[plain.size()] = '\0';
    return true;
  });
}

QM_EXPORT bool qm_add_crypt_salt(const char* salt, int32_t len) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool {
    if (!salt || len <= 0) {
      qm::runtime::LogInvalidParameter("qm_add_crypt_salt");
      return false;
    }
    return qm::channel::SetCryptSalt(salt, size_t(len));
  });
}

QM_EXPORT bool qm_get_speed(uint32_t* dwbpsRecv, uint32_t* dwbpsSend) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool {
    // Both figures have a place, or no sample is taken (a sample taken for
    // nobody would shorten the next caller's span).
    if (!dwbpsRecv || !dwbpsSend) {
      qm::runtime::LogInvalidParameter("qm_get_speed");
      return false;
    }
    uint32_t recv_rate = 0, send_rate = 0;
    if (!qm::natives::NetworkSpeed(recv_rate, send_rate)) return false;
    *dwbpsRecv = recv_rate;
    *dwbpsSend = send_rate;
    return true;
  });
}

QM_EXPORT int32_t qm_rand(void) {
  return qm::runtime::ExportBarrier<int32_t>(0, [&]() -> int32_t { return qm::runtime::ThreadRand(); });
}

QM_EXPORT bool qm_get_updater_version(int32_t productId) {
  // A nonzero status from RequestUpdaterVersion becomes false; the version itself arrives later by
  // another path.
  return qm::runtime::ExportBarrier<bool>(false,
                                          [&]() -> bool { return qm::channel::RequestUpdaterVersion(productId) == 0; });
}

QM_EXPORT bool qm_start_updater(int32_t productId) {
  return qm::runtime::ExportBarrier<bool>(false,
                                          [&]() -> bool { return qm::channel::SendStartUpdating(productId) == 0; });
}

QM_EXPORT bool qm_update_account(const char* account, const char* password) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool {
    if (!account || !password) {
      qm::runtime::LogPrintf("qm_update_account paramter is invalid");
      return false;
    }
    qm::channel::SetChannelAccount(account, password);
    return true;
  });
}

QM_EXPORT bool qm_is_internet_cafe(const char* path) {
  // A null path becomes empty, so only the mutex is checked and no marker file is created.
  return qm::runtime::ExportBarrier<bool>(false,
                                          [&]() -> bool { return qm::natives::IsInternetCafe(path ? path : ""); });
}

QM_EXPORT int32_t qm_is_driver_ssd(const char* drive) {
  return qm::runtime::ExportBarrier<int32_t>(-1, [&]() -> int32_t {
    if (!drive) return -1;
    // The drive text is converted from GBK to UTF-8 before the check, and IsDriveSsd's 1, 0 or -1
    // is passed through unchanged.
    return IsDriveSsd(qm::platform::cp::GbkToUtf8(drive));
  });
}

QM_EXPORT void qm_on_vrb_update_finished(void) {
  qm::runtime::ExportBarrier([&] { qm::runtime::LogPrintf("Client OnUpdateFinished"); });
}

QM_EXPORT void qm_dump_native_window(void) {
  qm::runtime::ExportBarrier([&] {});
}
