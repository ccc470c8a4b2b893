// Checks of update files: SHA-256 digests and detached Ed25519 signatures
// under a key given as base64 text, through the exports the scripts call.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "net/exports_update.h"
#include "net/update_check.h"

namespace {

namespace fs = std::filesystem;

// Each instance generates a fresh Ed25519 key pair, so two TestKeys in one test are different
// keys. public_b64 holds the raw 32-byte public key as base64 text, the form the verify export
// takes, and the destructor frees pkey.
struct TestKey {
  std::string public_b64;
  EVP_PKEY* pkey = nullptr;
  TestKey() {
    pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    unsigned char raw[32];
    size_t n = sizeof raw;
    EVP_PKEY_get_raw_public_key(pkey, raw, &n);
    unsigned char text[64] = {};
    // EVP_EncodeBlock writes 4 characters for every 3 bytes, with padding. So 32 bytes give 44
    // characters (43 plus one '='), which fits in the 64-byte buffer with its NUL. The returned
    // length leaves the NUL out.
    int len = EVP_EncodeBlock(text, raw, 32);
    public_b64.assign(reinterpret_cast<char*>(text), static_cast<size_t>(len));
  }
  ~TestKey() { EVP_PKEY_free(pkey); }
  std::string Sign(const std::string& message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 signs in one pass: no digest is named and EVP_DigestSign takes the whole message at
    // once, giving a 64-byte signature.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey);
    unsigned char sig[64];
    size_t n = sizeof sig;
    EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char*>(sig), n);
  }
};

class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is named by process id alone, so every test in a run uses the same path; TearDown
    // removes it after each test and SetUp creates it again.
    dir_ = fs::temp_directory_path() / ("qm-update-check-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Writes in binary mode and returns the path. An existing file of that name is replaced, which
  // lets the signature cases reuse "m" and "m.sig".
  std::string Write(const std::string& name, const std::string& bytes) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  fs::path dir_;
};

TEST_F(UpdateCheck, Sha256OfFiles) {
  // A 64-digit hex digest plus its terminating NUL needs 65 bytes; the call below that passes 64
  // is expected to fail rather than truncate.
  char hex[65];
  ASSERT_TRUE(qm_sha256sum(Write("abc", "abc").c_str(), hex, sizeof hex));
  EXPECT_STREQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ASSERT_TRUE(qm_sha256sum(Write("empty", "").c_str(), hex, sizeof hex));
  EXPECT_STREQ(hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::string big(200000, 'x');  // more than one read
  ASSERT_TRUE(qm_sha256sum(Write("big", big).c_str(), hex, sizeof hex));
  EXPECT_EQ(std::string(hex).size(), 64u);
  EXPECT_FALSE(qm_sha256sum((dir_ / "missing").c_str(), hex, sizeof hex));
  EXPECT_FALSE(qm_sha256sum(Write("small", "abc").c_str(), hex, 64));
  EXPECT_FALSE(qm_sha256sum(nullptr, hex, sizeof hex));
}

TEST_F(UpdateCheck, MakeExecutable) {
  std::string file = Write("prog", "#!/bin/sh\n");
  // The file starts as owner read/write and group read. The expected result adds execute exactly
  // where read is set, and others stay without access.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(qm_make_executable(file.c_str()));
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec |
                                                fs::perms::group_read | fs::perms::group_exec);
  // A missing path, a folder and a null path all give false.
  EXPECT_FALSE(qm_make_executable((dir_ / "missing").c_str()));
  EXPECT_FALSE(qm_make_executable(dir_.c_str()));
  EXPECT_FALSE(qm_make_executable(nullptr));
}

TEST_F(UpdateCheck, SignaturesVerifyOnlyForTheSignedBytesAndKey) {
  TestKey key, other;
  const std::string list = "abcd *update/main.zip.2.0.2\nef01 *Quillmarsh/out/Release/Quillmarsh.exe\n";
  std::string file = Write("hash.list", list);
  std::string good = key.Sign(list);
  std::string flipped = good;
  // Flipping the low bit of byte 10 keeps the signature 64 bytes long, so only the cryptographic
  // check can reject it.
  flipped[10] ^= 1;
  std::string changed_list = list;
  changed_list[0] = 'b';
  struct Case {
    const char* what;
    std::string message;
    std::string signature;
    std::string key;
    int32_t want;
  };
  // The export gives 1 for a valid signature and 0 for usable inputs that do not verify. It gives
  // -1 when the key or a file cannot be used. The 31-byte key is built from 40 characters carrying
  // 30 bytes plus "AA==" carrying one more.
  const Case cases[] = {
      {"signed", list, good, key.public_b64, 1},
      {"key with blanks around", list, good, "\n " + key.public_b64 + " \r\n", 1},
      {"a changed list", changed_list, good, key.public_b64, 0},
      {"a list cut short", list.substr(0, list.size() - 1), good, key.public_b64, 0},
      {"a flipped signature byte", list, flipped, key.public_b64, 0},
      {"a short signature", list, good.substr(0, 63), key.public_b64, 0},
      {"a longer signature", list, good + "x", key.public_b64, 0},
      {"an empty signature", list, "", key.public_b64, 0},
      {"another key", list, good, other.public_b64, 0},
      {"a key of 31 bytes", list, good, key.public_b64.substr(0, 40) + "AA==", -1},
      {"a key that is not base64", list, good, std::string(43, '*') + "=", -1},
      {"no key", list, good, "", -1},
  };
  for (const Case& c : cases) {
    std::string m = Write("m", c.message);
    std::string s = Write("m.sig", c.signature);
    EXPECT_EQ(qm_verify_update_signature(m.c_str(), s.c_str(), c.key.c_str()), c.want) << c.what;
  }
  std::string sig = Write("hash.list.sig", good);
  EXPECT_EQ(qm_verify_update_signature(file.c_str(), sig.c_str(), key.public_b64.c_str()), 1);
  // A missing message file, a missing signature file, a null path and a null key all give -1, not
  // 0.
  EXPECT_EQ(qm_verify_update_signature((dir_ / "none").c_str(), sig.c_str(), key.public_b64.c_str()), -1);
  EXPECT_EQ(qm_verify_update_signature(file.c_str(), (dir_ / "none").c_str(), key.public_b64.c_str()), -1);
  EXPECT_EQ(qm_verify_update_signature(nullptr, sig.c_str(), key.public_b64.c_str()), -1);
  EXPECT_EQ(qm_verify_update_signature(file.c_str(), sig.c_str(), nullptr), -1);
}

// A FIFO or a folder under a checked name is refused at once: opening a FIFO
// for reading would wait for a writer that never comes.
TEST_F(UpdateCheck, OnlyRegularFilesAreRead) {
  TestKey key;
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string sig = Write("m.sig", key.Sign("m"));
  std::string m = Write("m", "m");
  char hex[65];
  // Each odd path is tried as the message and as the signature. If the export opened the FIFO
  // before checking its type, the test would hang here.
  for (const std::string& odd : {fifo, dir_.string()}) {
    EXPECT_FALSE(qm_sha256sum(odd.c_str(), hex, sizeof hex)) << odd;
    EXPECT_EQ(qm_verify_update_signature(odd.c_str(), sig.c_str(), key.public_b64.c_str()), -1) << odd;
    EXPECT_EQ(qm_verify_update_signature(m.c_str(), odd.c_str(), key.public_b64.c_str()), -1) << odd;
  }
  // This shows that the earlier refusals came from the odd paths, not from the key or the
  // signature.
  EXPECT_EQ(qm_verify_update_signature(m.c_str(), sig.c_str(), key.public_b64.c_str()), 1);
}

}  // namespace
