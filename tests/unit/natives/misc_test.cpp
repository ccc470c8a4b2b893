/*
 * Checks the miscellaneous exports the scripts call: texts copied from the launch state into
 * caller buffers, the hex scrambler and its salt, transfer rates from counter samples, simple
 * flags, and the log lines written for a missing argument. Log output is caught by LinesDuring,
 * which installs TapLine as the runtime's log observer just around a body, and TapLine collects
 * each line into g_lines under a mutex. Tests that change the launch state or the version text
 * save both first and put them back at the end, because these are globals reached through
 * GetLaunchState and g_cef_version.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "natives/exports_misc.h"
#include "natives/launch_texts.h"
#include "runtime/folders.h"
#include "runtime/hooks.h"

namespace {

// Guards g_lines, which TapLine fills while LinesDuring clears it before the body and copies it
// afterwards.
std::mutex g_lines_mutex;
std::vector<std::string> g_lines;

void TapLine(const char* line) {
  std::lock_guard<std::mutex> lock(g_lines_mutex);
  g_lines.emplace_back(line);
}

// Log lines written while `body` runs.
template <typename F>
std::vector<std::string> LinesDuring(F body) {
  {
    std::lock_guard<std::mutex> lock(g_lines_mutex);
    g_lines.clear();
  }
  // Installed only around body and removed right after it, so lines from earlier or later calls
  // are not caught.
  qm::runtime::SetLogObserverForTesting(TapLine);
  body();
  qm::runtime::SetLogObserverForTesting(nullptr);
  // The lines are copied out under the lock before returning.
  std::lock_guard<std::mutex> lock(g_lines_mutex);
  return g_lines;
}

bool HasLineWith(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace

namespace {

TEST(Misc, SwitchTextsNeedTheSwitchAndRoom) {
  char buf[16];
  memset(buf, 'x', sizeof buf);
  // With an empty home folder the export refuses even though the buffer has room.
  qm::runtime::GetLaunchState().bq_home_dir.clear();
  EXPECT_FALSE(qm_get_bq_home(buf, sizeof buf));
  EXPECT_FALSE(qm_get_bq_home(nullptr, 10));
  EXPECT_FALSE(qm_get_bq_home(buf, 0));
  qm::runtime::GetLaunchState().bq_home_dir = "D:\\bq\\";
  ASSERT_TRUE(qm_get_bq_home(buf, sizeof buf));
  EXPECT_STREQ(buf, "D:\\bq\\");
  EXPECT_FALSE(qm_get_bq_home(buf, 6));  // text and terminator need 7
  qm::runtime::GetLaunchState().vj_patcher_parameter = "-a -b";
  ASSERT_TRUE(qm_get_vj_patcher_parameter(buf, sizeof buf));
  EXPECT_STREQ(buf, "-a -b");
}

TEST(Misc, GatherIdLeavesShortBuffersAlone) {
  // The key is 35 characters, so it needs 36 bytes; the 10-byte buffer is too small and must keep
  // its old contents.
  qm::runtime::SetClientKey("qm-0123456789abcdef0123456789abcdef");
  char small[10] = "untouched";
  qm_get_gather_id(small, sizeof small);
  EXPECT_STREQ(small, "untouched");
  char big[64];
  qm_get_gather_id(big, sizeof big);
  EXPECT_STREQ(big, "qm-0123456789abcdef0123456789abcdef");
}

TEST(Misc, ScramblerRoundTripAndBounds) {
  const char plain[] = "account\x01\xff name";
  const int32_t n = int32_t(sizeof plain - 1);
  char hex[64];
  memset(hex, 'z', sizeof hex);
  // Each input byte becomes two hex digits, so n bytes need 2n characters plus a terminator; with
  // only 2n nothing is written at all, as hex[0] still being z shows.
  qm_encrypt_string(plain, n, hex, 2 * n);  // no room for the terminator
  EXPECT_EQ(hex[0], 'z');
  qm_encrypt_string(plain, n, hex, 2 * n + 1);
  ASSERT_EQ(strlen(hex), size_t(2 * n));
  // Only digits and upper-case A to F appear in the output.
  for (int i = 0; i < 2 * n; ++i) EXPECT_TRUE(isdigit(hex[i]) || (hex[i] >= 'A' && hex[i] <= 'F'));

  char back[32];
  ASSERT_TRUE(qm_decrypt_string(hex, 2 * n, back, sizeof back));
  EXPECT_EQ(std::string(back), std::string(plain));
  // n bytes out need n + 1 with the terminator, so a buffer of exactly n is refused.
  EXPECT_FALSE(qm_decrypt_string(hex, 2 * n, back, n));  // no room for the terminator

  std::string lower(hex);
  for (auto& c : lower) c = char(tolower(c));
  // Lower-case digits are refused, so the decoder accepts only the form the encoder writes.
  EXPECT_FALSE(qm_decrypt_string(lower.c_str(), 2 * n, back, sizeof back));
  EXPECT_FALSE(qm_decrypt_string(hex, 2 * n - 1, back, sizeof back));  // odd length
  EXPECT_FALSE(qm_decrypt_string(nullptr, 2, back, sizeof back));
}

TEST(Misc, SpeedFromTwoSamples) {
  qm::natives::SpeedSample s;
  uint32_t r = 1, t = 1;
  // The first call only stores the counters and the second; rates come from the difference to the
  // stored sample.
  qm::natives::UpdateSpeed(s, 8000, 1600, 100, r, t);
  EXPECT_EQ(r, 0u);  // the first call has nothing to compare with
  EXPECT_EQ(t, 0u);
  // Worked numbers: received grows by 8000 over 102 − 100 = 2 seconds, 8000 / 2 / 8 = 500; sent
  // grows by 800, 800 / 2 / 8 = 50.
  qm::natives::UpdateSpeed(s, 8000 + 2 * 8 * 500, 1600 + 2 * 8 * 50, 102, r, t);
  EXPECT_EQ(r, 500u);
  EXPECT_EQ(t, 50u);
  // Within the same second: no division by zero, the last rates again.
  qm::natives::UpdateSpeed(s, 999999, 999999, 102, r, t);
  EXPECT_EQ(r, 500u);
  EXPECT_EQ(t, 50u);
  // Counters that wrapped still give the difference.
  qm::natives::SpeedSample w;
  qm::natives::UpdateSpeed(w, 0xFFFFFF00u, 0, 10, r, t);
  // Unsigned subtraction gives 0x100 − 0xFFFFFF00 = 0x200 over one second, and 0x200 / 8 = 64.
  qm::natives::UpdateSpeed(w, 0x00000100u, 0, 11, r, t);
  EXPECT_EQ(r, 0x200u / 8);

  uint32_t recv = 7, send = 7;
  // Only success is checked, since the rates read here depend on the machine's traffic.
  ASSERT_TRUE(qm_get_speed(&recv, &send));
  // A figure without a place: refused, nothing written.
  recv = send = 7;
  EXPECT_FALSE(qm_get_speed(nullptr, nullptr));
  EXPECT_FALSE(qm_get_speed(&recv, nullptr));
  EXPECT_FALSE(qm_get_speed(nullptr, &send));
  EXPECT_EQ(recv, 7u);
  EXPECT_EQ(send, 7u);
}

TEST(Misc, FlagsAndRandomRange) {
  qm_SetIsRqo(true);
  EXPECT_TRUE(qm_GetIsRqo());
  qm_SetIsRqo(false);
  EXPECT_FALSE(qm_GetIsRqo());
  qm_SetInInner(true);
  EXPECT_TRUE(qm::natives::GetInInner());
  qm_SetInInner(false);
  EXPECT_STREQ(qm_get_app_version(), "2.0.81719");
  // qm_rand must stay within 0 to 32767, checked over 1000 draws.
  for (int i = 0; i < 1000; ++i) {
    int32_t v = qm_rand();
    ASSERT_GE(v, 0);
    ASSERT_LE(v, 32767);
  }
  EXPECT_FALSE(qm_update_account(nullptr, "p"));
  EXPECT_FALSE(qm_is_internet_cafe(nullptr));  // no café software holds its marker here
}

}  // namespace

namespace {

TEST(Misc, SolidStateAnswerIsOneOfThree) {
  // A null path gives -1.
  EXPECT_EQ(qm_is_driver_ssd(nullptr), -1);
  int32_t r = qm_is_driver_ssd("/");
  // For the root folder any of the three answers may come, depending on the machine the test runs
  // on.
  EXPECT_TRUE(r == -1 || r == 0 || r == 1);
}

}  // namespace

namespace {

// The launch state's texts and flags as the scripts read them: each export
// answers what start-up stored, not a copy taken earlier.
TEST(Misc, LaunchStateTextsAndFlags) {
  qm::runtime::LaunchState& st = qm::runtime::GetLaunchState();
  // Saves the global state and the version text so the changes below can be undone at the end.
  const qm::runtime::LaunchState saved = st;
  char saved_version[sizeof qm::runtime::g_cef_version];
  memcpy(saved_version, qm::runtime::g_cef_version, sizeof saved_version);

  snprintf(qm::runtime::g_cef_version, sizeof qm::runtime::g_cef_version, "%s", "3.1650.1564");
  st.command_line = "Quillmarsh.exe --first-time-launched --bq-home-dir=D:\\bq";
  // Both values of each flag are tried, so the exports must read the fields at call time rather
  // than give a fixed answer.
  for (bool on : {true, false}) {
    st.gpu_disabled = on;
    st.first_time_launched = !on;
    EXPECT_EQ(qm_cef_gpu_disabled(), on);
    EXPECT_EQ(qm_first_time_launched(), !on);
  }
  EXPECT_STREQ(qm_get_cef_version(), "3.1650.1564");
  EXPECT_STREQ(qm_get_cmdline(), "Quillmarsh.exe --first-time-launched --bq-home-dir=D:\\bq");

  // The graphics probes read the switch the scripts set.
  qm_SetIsNewRtSwitch(true);
  EXPECT_TRUE(qm::runtime::GetIsNewRtSwitch());
  qm_SetIsNewRtSwitch(false);
  EXPECT_FALSE(qm::runtime::GetIsNewRtSwitch());

  st = saved;
  memcpy(qm::runtime::g_cef_version, saved_version, sizeof saved_version);
}

// A missing argument writes the export's own line, some in their own wording.
TEST(Misc, MissingArgumentLines) {
  char buf[64];
  // Each case pairs the text its log line must contain with a call that leaves an argument null or
  // zero; the texts are matched exactly as the exports write them.
  struct Case {
    const char* line;
    void (*call)(char* buf);
  } cases[] = {
      {"qm_encrypt_string parameter in invalid", [](char* b) { qm_encrypt_string(nullptr, 4, b, 64); }},
      {"qm_encrypt_string parameter in invalid", [](char* b) { qm_encrypt_string("abcd", 0, b, 64); }},
      {"qm_decrypt_string parameter is invalid", [](char* b) { EXPECT_FALSE(qm_decrypt_string(nullptr, 2, b, 64)); }},
      {"qm_update_account paramter is invalid", [](char*) { EXPECT_FALSE(qm_update_account("a", nullptr)); }},
      {"qm_get_bq_home parameter is invalid", [](char*) { EXPECT_FALSE(qm_get_bq_home(nullptr, 10)); }},
      {"qm_get_vj_patcher_parameter parameter is invalid",
       [](char* b) { EXPECT_FALSE(qm_get_vj_patcher_parameter(b, 0)); }},
      {"qm_add_crypt_salt parameter is invalid", [](char*) { EXPECT_FALSE(qm_add_crypt_salt(nullptr, 8)); }},
      {"qm_add_crypt_salt parameter is invalid", [](char*) { EXPECT_FALSE(qm_add_crypt_salt("salt", 0)); }},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines = LinesDuring([&] { c.call(buf); });
    // Exactly one line per call: the missing argument is logged once and nothing else is written.
    ASSERT_EQ(lines.size(), 1u) << c.line;
    EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
  }
}

TEST(Misc, CryptSaltNeedsFourBytes) {
  std::vector<std::string> lines;
  lines = LinesDuring([] {
    EXPECT_FALSE(qm_add_crypt_salt("abc", 3));  // shorter than 4 bytes: refused
    EXPECT_TRUE(qm_add_crypt_salt("abcd", 4));
  });
  // A short salt is refused quietly, and a salt of four bytes is taken; neither call writes the
  // invalid-parameter line.
  EXPECT_FALSE(HasLineWith(lines, "parameter is invalid"));

  // The scrambler exports set their own salt (the machine id) on every call,
  // so a salt added in between does not break their round trip.
  const char plain[] = "round trip";
  const int32_t n = int32_t(sizeof plain - 1);
  char hex[64];
  // A salt added between encrypting and decrypting must not change the decrypted text.
  qm_encrypt_string(plain, n, hex, sizeof hex);
  ASSERT_TRUE(qm_add_crypt_salt("another salt", 12));
  char back[32];
  ASSERT_TRUE(qm_decrypt_string(hex, 2 * n, back, sizeof back));
  EXPECT_STREQ(back, plain);
}

TEST(Misc, UpdateFinishedLogsItsLine) {
  std::vector<std::string> lines = LinesDuring([] {
    qm_on_vrb_update_finished();
    qm_dump_native_window();  // the tray's error-report item: no effect, no line
  });
  // Only the update-finished call writes a line; the window dump writes none.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Client OnUpdateFinished"), std::string::npos);
}

}  // namespace
