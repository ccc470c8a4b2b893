// The checks a hot patch passes before it is used, the random query and the
// answers of qm_get_js_hotpatch before the hot-patch thread is done.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>

#include "browser/exports_hotpatch.h"
#include "browser/hot_patch.h"
#include "unit/common/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// Each instance holds a fresh Ed25519 key pair made through OpenSSL's EVP interface, and the
// destructor frees it; two instances give the tests a right key and a wrong one.
struct Ed25519Key {
  EVP_PKEY* pkey = nullptr;
  Ed25519Key() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &pkey);
    EVP_PKEY_CTX_free(ctx);
  }
  ~Ed25519Key() { EVP_PKEY_free(pkey); }
  // Returns the 32-byte raw public key, which is the form CheckSignedPatch takes as its key
  // argument.
  std::string Raw() const {
    std::string raw(32, '\0');
    size_t len = raw.size();
    EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char*>(raw.data()), &len);
    return raw;
  }
  // Returns a 64-byte Ed25519 signature over the exact bytes of text; Ed25519 signs the message
  // itself, so DigestSignInit is given no digest.
  std::string Sign(const std::string& text) const {
    std::string sig(64, '\0');
    size_t len = sig.size();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, pkey);
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(text.data()), text.size());
    EVP_MD_CTX_free(md);
    return sig;
  }
};

// Gives each test a private folder, made with mkdtemp from a template and removed whole after the
// test.
class HotPatchCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = qm::test::TempPath("qm-hotpatch-XXXXXX");
    // mkdtemp fills in the XXXXXX in place, so tmpl holds the real folder path afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Writes text in binary mode, so it is written unchanged, replacing any earlier file of that
  // name, and returns the full path.
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string dir_;
};

TEST_F(HotPatchCheck, OnlyAMarkedPatchWithItsSignatureUnderTheKeyPasses) {
  Ed25519Key key, other;
  const std::string lua = "--81719 fix\nfunction F() end\n", js = "/*81719*/\nwindow.x = 1;\n";
  struct Case {
    const char* what;
    bool is_lua;
    std::string text, signature, raw_key, problem;
    bool with_signature = true;
  };
  // An empty problem means the patch passes. The cases show that the signature covers the exact
  // file bytes (truncated text fails), that the marker must be on the first line and be the
  // comment form of the patch kind, and that it must carry the revision passed in, "81719".
  const Case cases[] = {
      {"lua signed", true, lua, key.Sign(lua), key.Raw(), ""},
      {"js signed", false, js, key.Sign(js), key.Raw(), ""},
      {"marker inside the first line", true, "x = 1 --81719\n", key.Sign("x = 1 --81719\n"), key.Raw(), ""},
      {"no signature file", true, lua, "", key.Raw(), "no signature", false},
      {"other key", true, lua, other.Sign(lua), key.Raw(), "signature does not verify"},
      {"truncated", true, lua.substr(0, 20), key.Sign(lua), key.Raw(), "signature does not verify"},
      {"short signature", true, lua, key.Sign(lua).substr(0, 63), key.Raw(), "signature does not verify"},
      {"no key", true, lua, key.Sign(lua), "", "no key (setting HotPatchPublicKey)"},
      {"other revision", true, "--81720\n", key.Sign("--81720\n"), key.Raw(), "invalid"},
      {"marker on the second line", true, "\n--81719\n", key.Sign("\n--81719\n"), key.Raw(), "invalid"},
      {"js marker in a lua patch", true, js, key.Sign(js), key.Raw(), "invalid"},
      {"lua marker in a js patch", false, lua, key.Sign(lua), key.Raw(), "invalid"},
      {"empty file", false, "", key.Sign(""), key.Raw(), "invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = Write("p", c.text);
    // Removes the previous case's signature so that the "no signature file" case really finds
    // none.
    fs::remove(path + ".sig");
    if (c.with_signature) Write("p.sig", c.signature);
    // This is a sentinel: on success, checked receives the patch text; on every failure it stays
    // "untouched".
    std::string checked = "untouched";
    EXPECT_EQ(qm::browser::CheckSignedPatch(path, c.is_lua, "81719", c.raw_key, &checked), c.problem);
    EXPECT_EQ(checked, c.problem.empty() ? c.text : "untouched");
  }
  // A missing patch file reports "invalid", like a bad marker, and the output argument may be left
  // out.
  EXPECT_EQ(qm::browser::CheckSignedPatch(dir_ + "/missing", true, "81719", key.Raw()), "invalid");
}

// Two default-constructed minstd_rand engines start from the same seed, so they give identical
// queries: "?" and ten lowercase letters. The advanced engine then gives different letters.
TEST(HotPatchQuery, TenLettersRepeatedFromAFreshGenerator) {
  std::minstd_rand a, b;
  std::string first = "x", second = "x";
  qm::browser::AppendRandomQuery(first, a);
  qm::browser::AppendRandomQuery(second, b);
  EXPECT_TRUE(std::regex_match(first, std::regex("x\\?[a-z]{10}"))) << first;
  EXPECT_EQ(first, second);
  std::string next;
  qm::browser::AppendRandomQuery(next, a);
  // next started empty, so "x" is put in front to compare it with first.
  EXPECT_NE("x" + next, first);
}

// After a reset, every call answers -1, whether the buffer is null, the size is zero or the buffer
// is proper, and nothing is written into the buffer.
TEST(HotPatchExport, NothingBeforeTheThreadIsDone) {
  qm::browser::ResetHotPatchForTesting();
  char buf[64] = "untouched";
  EXPECT_EQ(qm_get_js_hotpatch(nullptr, 64), -1);
  EXPECT_EQ(qm_get_js_hotpatch(buf, 0), -1);
  EXPECT_EQ(qm_get_js_hotpatch(buf, 64), -1);
  EXPECT_STREQ(buf, "untouched");
}

}  // namespace
