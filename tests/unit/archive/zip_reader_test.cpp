// The zip reader kit over archives made at test time: by the zip tool (valid,
// encrypted with "zip -P", truncated) and byte by byte (hostile names, damaged
// CRCs, extra fields, wrong check bytes).
#include "archive/zip_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <ctime>
#include <filesystem>

#include "unit/common/zip_builder.h"

namespace {

namespace fs = std::filesystem;
using namespace qm::archive;
using namespace qm::test;

constexpr uint64_t kEpoch = 116444736000000000ull;
// Converts Unix seconds into the reader's time unit: ten million ticks per second plus kEpoch. So
// 1500000000 becomes 15000000000000000 + kEpoch.
uint64_t FileTimeOf(int64_t unix_seconds) { return static_cast<uint64_t>(unix_seconds) * 10000000ull + kEpoch; }

// Entry names come back as UTF-16, so they are converted to UTF-8 for comparison with plain string
// literals.
std::string NameOf(const ZipEntry& e) { return qm::platform::cp::Utf16ToUtf8(e.name); }

// An archive on disk, opened; closed at the end of the test.
struct Opened {
  ZipHandle h = nullptr;
  // Opening happens in the constructor. A failed open leaves h null, which the tests check with
  // ASSERT_NE before using the handle.
  Opened(const std::string& path, const char* password = nullptr) : h(OpenZip(U16(path).c_str(), password)) {}
  ~Opened() {
    // CloseZipReader refuses a null handle (see OpenRefusesWhatIsNoArchive), so only a real handle
    // is closed.
    if (h) CloseZipReader(h);
  }
};

// A folder with a.txt (deflated), stored.bin (stored), ro.txt (mode 0444),
// sub/ and sub/deep.txt, zipped in that order by the zip tool.
class ZipToolArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveZipTool()) GTEST_SKIP() << "zip tool not installed";
    src_ = dir_ / "src";
    WriteFile(src_ + "/a.txt", std::string(5000, 'a') + "end");
    WriteFile(src_ + "/stored.bin", "stored bytes");
    WriteFile(src_ + "/ro.txt", "read only");
    WriteFile(src_ + "/sub/deep.txt", "deep");
    // The read-only mode set here must show up as kZipAttrReadOnly on entry 2, and as mode 0444
    // once that entry is extracted.
    chmod((src_ + "/ro.txt").c_str(), 0444);
    // Only a.txt gets fixed times. Its modification time 1500000000 is what entry 0 and its
    // extracted copy must report.
    struct utimbuf t {
      1600000000, 1500000000
    };  // access, modification
    utime((src_ + "/a.txt").c_str(), &t);
    zip_ = dir_ / "game.zip";
    // Three runs append to one archive, which fixes the entry order a.txt, stored.bin, ro.txt,
    // sub/, sub/deep.txt as indices 0 to 4.
    ASSERT_EQ(RunIn(src_, {"zip", "-q", "-X", zip_, "a.txt"}), 0);
    // -0 stores stored.bin without compression, so the reader must handle a second method besides
    // deflate.
    ASSERT_EQ(RunIn(src_, {"zip", "-q", "-0", zip_, "stored.bin"}), 0);
    ASSERT_EQ(RunIn(src_, {"zip", "-q", zip_, "ro.txt", "sub/", "sub/deep.txt"}), 0);
  }
  TempDir dir_;
  std::string src_, zip_;
};

TEST_F(ZipToolArchive, DescribesEntriesAndCountsWithIndexMinusOne) {
  Opened z(zip_);
  ASSERT_NE(z.h, nullptr);
  ZipEntry e{};
  // Index -1 describes the archive itself: index carries the entry count (5 here) and the name
  // stays empty.
  ASSERT_EQ(GetZipEntry(z.h, -1, &e), kZipOk);
  EXPECT_EQ(e.index, 5);
  EXPECT_EQ(NameOf(e), "");
  // Valid indices run from 0 to count minus 1. The count itself, anything below -1 and a null
  // handle are all refused.
  EXPECT_EQ(GetZipEntry(z.h, 5, &e), kZipBadArguments);
  EXPECT_EQ(GetZipEntry(z.h, -2, &e), kZipBadArguments);
  EXPECT_EQ(GetZipEntry(nullptr, 0, &e), kZipBadArguments);

  const char* names[] = {"a.txt", "stored.bin", "ro.txt", "sub/", "sub/deep.txt"};
  // Backwards first (each step rewinds), then forwards.
  for (int i = 4; i >= 0; --i) {
    ASSERT_EQ(GetZipEntry(z.h, i, &e), kZipOk) << i;
    EXPECT_EQ(NameOf(e), names[i]);
    EXPECT_EQ(e.index, i);
  }
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(GetZipEntry(z.h, i, &e), kZipOk) << i;
    EXPECT_EQ(NameOf(e), names[i]);
  }
  ASSERT_EQ(GetZipEntry(z.h, 0, &e), kZipOk);
  // 5000 'a's plus "end" make 5003 bytes, and such a run deflates far below 200 bytes.
  EXPECT_EQ(e.uncompressed_size, 5003);
  EXPECT_LT(e.compressed_size, 200);
  // A plain writable file carries only the archive bit.
  EXPECT_EQ(e.attributes, kZipAttrArchive);
  // The zip tool's extended timestamp carries the modification time (and the
  // access time, which zipping itself may have changed).
  EXPECT_EQ(e.modification_time, FileTimeOf(1500000000));
  ASSERT_EQ(GetZipEntry(z.h, 2, &e), kZipOk);
  EXPECT_EQ(e.attributes, kZipAttrReadOnly | kZipAttrArchive);
  ASSERT_EQ(GetZipEntry(z.h, 3, &e), kZipOk);
  // The name sub/ ends in a slash, and the entry is reported as a directory.
  EXPECT_TRUE(e.attributes & kZipAttrDirectory);
}

TEST_F(ZipToolArchive, ExtractsEntriesIntoMissingFoldersWithTheirTimes) {
  Opened z(zip_);
  ASSERT_NE(z.h, nullptr);
  std::string out = dir_ / "out/崩溃/x/a.txt";  // folders missing, a GBK-held name among them
  // Entry 0 goes into out/崩溃/x, and none of those folders exists yet, so the reader must create
  // each one.
  ASSERT_EQ(UnzipEntryToFile(z.h, 0, U16(out).c_str()), kZipOk);
  EXPECT_EQ(ReadFile(out), std::string(5000, 'a') + "end");
  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  // The archived modification time is put back on the extracted file.
  EXPECT_EQ(st.st_mtime, 1500000000);

  std::string stored = dir_ / "out/stored.bin";
  ASSERT_EQ(UnzipEntryToFile(z.h, 1, U16(stored).c_str()), kZipOk);
  EXPECT_EQ(ReadFile(stored), "stored bytes");

  std::string ro = dir_ / "out/ro.txt";
  ASSERT_EQ(UnzipEntryToFile(z.h, 2, U16(ro).c_str()), kZipOk);
  EXPECT_EQ(ReadFile(ro), "read only");
  ASSERT_EQ(stat(ro.c_str(), &st), 0);
  // Permissions follow the entry, so ro.txt comes out with mode 0444.
  EXPECT_EQ(st.st_mode & 0777, 0444u);

  std::string folder = dir_ / "out/made/here";
  // Extracting the directory entry sub/ creates the target as a folder, again with missing
  // parents.
  ASSERT_EQ(UnzipEntryToFile(z.h, 3, U16(folder).c_str()), kZipOk);
  EXPECT_TRUE(fs::is_directory(folder));

  // Backslashes work as separators too.
  std::string back = dir_.path() + "\\out\\bs\\deep.txt";
  ASSERT_EQ(UnzipEntryToFile(z.h, 4, U16(back).c_str()), kZipOk);
  EXPECT_EQ(ReadFile(dir_ / "out/bs/deep.txt"), "deep");
  // Index 5 equals the entry count, so it is out of range even though the target is valid.
  EXPECT_EQ(UnzipEntryToFile(z.h, 5, U16(back).c_str()), kZipBadArguments);
}

TEST_F(ZipToolArchive, RelativeTargetsLandInTheFolderCurrentAtOpening) {
  std::string here = dir_ / "base";
  fs::create_directories(here);
  std::string old = fs::current_path();
  ASSERT_EQ(chdir(here.c_str()), 0);
  // The archive is opened while base is the current folder. The current folder then changes before
  // any extraction.
  ZipHandle h = OpenZip(U16(zip_).c_str(), nullptr);
  ASSERT_EQ(chdir(src_.c_str()), 0);
  ASSERT_NE(h, nullptr);
  // The relative target, which uses a backslash, must resolve against base, the folder current at
  // opening, not against src_.
  EXPECT_EQ(UnzipEntryToFile(h, 1, u"rel\\s.bin"), kZipOk);
  EXPECT_EQ(CloseZipReader(h), kZipOk);
  ASSERT_EQ(chdir(old.c_str()), 0);
  EXPECT_EQ(ReadFile(here + "/rel/s.bin"), "stored bytes");
  EXPECT_FALSE(fs::exists(src_ + "/rel"));
}

TEST_F(ZipToolArchive, ALinkAtTheTargetIsReplacedNotFollowed) {
  std::string victim = dir_ / "victim.txt";
  WriteFile(victim, "keep");
  std::string target = dir_ / "out/link.txt";
  fs::create_directories(dir_ / "out");
  // target is a symlink to victim. Extraction must replace the link itself and leave victim's
  // contents untouched.
  fs::create_symlink(victim, target);
  Opened z(zip_);
  ASSERT_EQ(UnzipEntryToFile(z.h, 1, U16(target).c_str()), kZipOk);
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(ReadFile(target), "stored bytes");
  EXPECT_EQ(ReadFile(victim), "keep");
}

TEST_F(ZipToolArchive, TruncatedArchivesNeverExtractWrongBytes) {
  std::string whole = ReadFile(zip_);
  // The cuts are: the last byte, the last 22 bytes (an end record without a comment), the middle,
  // all but 30 bytes, and everything.
  for (size_t cut : {whole.size() - 1, whole.size() - 22, whole.size() / 2, size_t{30}, size_t{0}}) {
    std::string part = dir_ / ("cut" + std::to_string(cut) + ".zip");
    WriteFile(part, whole.substr(0, cut));
    Opened z(part);
    if (!z.h) {
      continue;  // the end record is gone: not a zip archive
    }
    ZipEntry e{};
    // Whatever entries the damaged directory still lists are each tried in turn.
    ASSERT_EQ(GetZipEntry(z.h, -1, &e), kZipOk);
    for (int i = 0; i < e.index; ++i) {
      // Output names depend only on the index, so they repeat across cuts. A failing extraction
      // must therefore also remove a file an earlier cut left at that name.
      std::string out = dir_ / ("cut_out_" + std::to_string(i));
      ZipResult rc = UnzipEntryToFile(z.h, i, U16(out).c_str());
      if (rc != kZipOk) {
        EXPECT_FALSE(fs::exists(out)) << cut << " " << i;
      }
    }
  }
  // Cut inside the central directory: the end record is missing.
  WriteFile(dir_ / "half.zip", whole.substr(0, whole.size() / 2));
  // The same cut as the middle case, checked on its own: opening must fail outright.
  Opened half(dir_ / "half.zip");
  EXPECT_EQ(half.h, nullptr);
}

TEST_F(ZipToolArchive, EncryptedArchiveOfTheZipTool) {
  std::string enc = dir_ / "enc.zip";
  // zip -P encrypts both entries with the password s3cret.
  ASSERT_EQ(RunIn(src_, {"zip", "-q", "-P", "s3cret", enc, "a.txt", "stored.bin"}), 0);
  {
    Opened z(enc, "s3cret");
    ASSERT_NE(z.h, nullptr);
    ASSERT_EQ(UnzipEntryToFile(z.h, 0, U16(dir_ / "dec/a.txt").c_str()), kZipOk);
    EXPECT_EQ(ReadFile(dir_ / "dec/a.txt"), std::string(5000, 'a') + "end");
  }
  {
    Opened z(enc);  // no password
    std::string out = dir_ / "nopw/a.txt";
    // Without a password the encrypted entry is refused with kZipPassword before any file is made.
    EXPECT_EQ(UnzipEntryToFile(z.h, 0, U16(out).c_str()), kZipPassword);
    EXPECT_FALSE(fs::exists(out));
  }
  {
    // A wrong password fails the check byte (or, one time in 256, the data).
    Opened z(enc, "wrong");
    std::string out = dir_ / "wrongpw/a.txt";
    ZipResult rc = UnzipEntryToFile(z.h, 0, U16(out).c_str());
    EXPECT_TRUE(rc == kZipPassword || rc == kZipDataError) << rc;
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST(ZipReader, CheckByteAndCrcAreChecked) {
  TempDir dir;
  std::string body(40000, 'x');
  // Every seventh byte varies with its position, so the body is neither a single repeated byte nor
  // random.
  for (size_t i = 0; i < body.size(); i += 7) body[i] = static_cast<char>('a' + i % 26);
  struct Case {
    const char* what;
    RawZipEntry entry;
    const char* password;
    ZipResult want;
  } cases[] = {
      {"encrypted, right password",
       {"e.bin", body, true, 0x031e, 0100644u << 16, "", 0x6000, 0x5821, "pw"},
       "pw",
       kZipOk},
      {"encrypted, check byte wrong",
       {"e.bin", body, true, 0x031e, 0100644u << 16, "", 0x6000, 0x5821, "pw", 1},
       "pw",
       kZipPassword},
      {"encrypted, no password",
       {"e.bin", body, false, 0x031e, 0100644u << 16, "", 0x6000, 0x5821, "pw"},
       nullptr,
       kZipPassword},
      {"deflated, CRC off by one",
       {"d.bin", body, true, 0x031e, 0100644u << 16, "", 0x6000, 0x5821, "", 0, 1},
       nullptr,
       kZipDataError},
      {"stored, CRC off by one",
       {"s.bin", body, false, 0x031e, 0100644u << 16, "", 0x6000, 0x5821, "", 0, 1},
       nullptr,
       kZipDataError},
  };
  // n numbers both the archive and the output folder of each case. It is incremented only after
  // both paths are built.
  int n = 0;
  for (const Case& c : cases) {
    std::string zip = dir / ("c" + std::to_string(n) + ".zip");
    WriteFile(zip, BuildZip({c.entry}));
    std::string out = dir / ("out" + std::to_string(n++) + "/f.bin");
    WriteFile(out, "an older file");  // replaced on success, gone on failure
    Opened z(zip, c.password);
    ASSERT_NE(z.h, nullptr) << c.what;
    // Each case runs against its own archive, built byte by byte, with the password the case
    // names.
    EXPECT_EQ(UnzipEntryToFile(z.h, 0, U16(out).c_str()), c.want) << c.what;
    if (c.want == kZipOk) {
      EXPECT_EQ(ReadFile(out), body) << c.what;
    } else {
      // Failure removes even the pre-existing older file, not just partial output.
      EXPECT_FALSE(fs::exists(out)) << c.what;
    }
  }
}

// A local header that is not one (its signature damaged) disagrees with the
// central directory: the entry is neither described nor extracted.
TEST(ZipReader, LocalHeaderThatDisagreesIsRefused) {
  TempDir dir;
  RawZipEntry entry;
  entry.name = "a.txt";
  entry.data = "some text";
  std::string bytes = BuildZip({entry});
  ASSERT_EQ(bytes.compare(0, 4, std::string("PK\x03\x04", 4)), 0);
  // Byte 2 of the first local header's signature is zeroed, while the central directory still
  // points at that header.
  bytes[2] = 0;
  std::string zip = dir / "local.zip";
  WriteFile(zip, bytes);
  Opened z(zip);
  ASSERT_NE(z.h, nullptr);
  ZipEntry e{};
  // Describing the entry already reads its local header, so GetZipEntry fails the same way
  // extraction does.
  EXPECT_EQ(GetZipEntry(z.h, 0, &e), kZipLocalHeader);
  std::string out = dir / "a.out";
  EXPECT_EQ(UnzipEntryToFile(z.h, 0, U16(out).c_str()), kZipLocalHeader);
  EXPECT_FALSE(fs::exists(out));
}

TEST(ZipReader, DamagedDataIsAnErrorAndLeavesNoFile) {
  TempDir dir;
  std::string body(20000, '\0');
  // (i * 131) >> 3, cut to a char, gives a patterned but uneven 20000-byte body.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131) >> 3);
  std::string good = BuildZip({{"x.bin", body, true}});
  // Flip bytes in the middle of the deflate stream (offset past the headers).
  for (size_t at : {size_t{60}, good.size() / 3}) {
    std::string bad = good;
    // XOR with 0x55 is certain to change the byte at each chosen offset.
    bad[at] = static_cast<char>(bad[at] ^ 0x55);
    std::string zip = dir / ("bad" + std::to_string(at) + ".zip");
    WriteFile(zip, bad);
    Opened z(zip);
    ASSERT_NE(z.h, nullptr);
    std::string out = dir / ("o" + std::to_string(at));
    // The damaged stream must end in kZipDataError, with no output file left behind.
    EXPECT_EQ(UnzipEntryToFile(z.h, 0, U16(out).c_str()), kZipDataError) << at;
    EXPECT_FALSE(fs::exists(out));
  }
  // Ten bytes cut out of the entry's data, the directory moved to match: the
  // reader runs into the directory's bytes and the data does not check.
  std::string shortened = good.substr(0, 45) + good.substr(55);
  // The end record is taken as the last 22 bytes, which holds when the archive ends without a
  // comment.
  size_t end_record = shortened.size() - 22;
  // Bytes 16 and 17 of the end record are the low two bytes of the central directory's offset,
  // read little-endian.
  uint32_t offset =
      static_cast<uint8_t>(shortened[end_record + 16]) | (static_cast<uint8_t>(shortened[end_record + 17]) << 8);
  // The directory now starts 10 bytes earlier, so its offset shrinks by 10 and the archive still
  // opens.
  offset -= 10;
  shortened[end_record + 16] = static_cast<char>(offset & 0xff);
  shortened[end_record + 17] = static_cast<char>(offset >> 8);
  WriteFile(dir / "short.zip", shortened);
  Opened z(dir / "short.zip");
  ASSERT_NE(z.h, nullptr);
  EXPECT_EQ(UnzipEntryToFile(z.h, 0, U16(dir / "short.out").c_str()), kZipDataError);
  EXPECT_FALSE(fs::exists(dir / "short.out"));
}

TEST(ZipReader, HostileNamesAreCleaned) {
  struct Case {
    const char* stored;
    const char* described;
  } cases[] = {
      {"C:\\dump\\crashdump.dmp", "dump\\crashdump.dmp"},
      {"a/b/../c.txt", "c.txt"},
      {"a/../../b/c.txt", "b/c.txt"},
      {"../../../etc/passwd", "etc/passwd"},
      {"/abs/x", "abs/x"},
      {"\\\\server\\share\\y", "server\\share\\y"},
      {"a\\..\\..\\z", "z"},
      {"a/..", ""},
      {"..", ""},
      {"x/..a/b", "x/..a/b"},
      {"crashdump.dmp", "crashdump.dmp"},
      {"崩溃/转储.dmp", "崩溃/转储.dmp"},
  };
  std::vector<RawZipEntry> entries;
  // Each stored name becomes one entry holding "data", so index i matches cases[i].
  for (const Case& c : cases) entries.push_back({c.stored, "data"});
  TempDir dir;
  WriteFile(dir / "names.zip", BuildZip(entries));
  Opened z(dir / "names.zip");
  ASSERT_NE(z.h, nullptr);
  for (size_t i = 0; i < std::size(cases); ++i) {
    ZipEntry e{};
    ASSERT_EQ(GetZipEntry(z.h, static_cast<int32_t>(i), &e), kZipOk) << cases[i].stored;
    // Drive letters, leading slashes or backslashes, and .. segments are dropped or resolved. For
    // example, a/../../b/c.txt becomes b/c.txt, while x/..a/b stays as it is because ..a is not a
    // parent step.
    EXPECT_EQ(NameOf(e), cases[i].described) << cases[i].stored;
  }
}

TEST(ZipReader, AttributesAndTimesFromHostAndExtraField) {
  time_t local_noon = [] {
    struct tm t {};
    // tm_year counts from 1900, so this is noon on 1 January 2024, local time. tm_isdst = -1 lets
    // mktime decide daylight saving.
    t.tm_year = 124;
    t.tm_mon = 0;
    t.tm_mday = 1;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    return mktime(&t);
  }();
  RawZipEntry unix_ro{"ro", "x"};
  // Unix mode bits sit in the upper 16 bits of the external attributes: here a regular file with
  // no write bits.
  unix_ro.external = 0100444u << 16;
  RawZipEntry unix_dir{"d/", ""};
  // A Unix directory mode, plus the low 0x10 directory bit.
  unix_dir.external = (040755u << 16) | 0x10;
  RawZipEntry dos{"dos", "x"};
  dos.made_by = 0x0014;  // MS-DOS host
  // The read-only, hidden, system and archive bits, expected back as the four matching attributes.
  dos.external = 0x01 | 0x02 | 0x04 | 0x20;
  RawZipEntry ntfs_dir{"n/", ""};
  // With this made-by value the entry is expected to report only the directory attribute, with no
  // archive bit added.
  ntfs_dir.made_by = 0x0b14;
  ntfs_dir.external = 0x10;
  RawZipEntry only_mtime{"m", "x"};
  // An unrelated 4-byte block comes first and must be stepped over to reach the UT block, whose
  // flag 1 carries only a modification time.
  only_mtime.local_extra = std::string("\x0a\x00\x04\x00zzzz", 8) + UtBlock(1, {1000000000});
  RawZipEntry all_times{"t", "x"};
  // Flag 7 announces modification, access and creation times, in that order.
  all_times.local_extra = UtBlock(7, {1000000001, 1000000002, 1000000003});
  RawZipEntry cut_block{"c", "x"};
  cut_block.local_extra = UtBlock(7, {1000000001});  // flags promise three times, the block holds one

  TempDir dir;
  WriteFile(dir / "attr.zip", BuildZip({unix_ro, unix_dir, dos, ntfs_dir, only_mtime, all_times, cut_block}));
  Opened z(dir / "attr.zip");
  ASSERT_NE(z.h, nullptr);
  ZipEntry e{};
  ASSERT_EQ(GetZipEntry(z.h, 0, &e), kZipOk);
  EXPECT_EQ(e.attributes, kZipAttrReadOnly | kZipAttrArchive);
  ASSERT_EQ(GetZipEntry(z.h, 1, &e), kZipOk);
  EXPECT_EQ(e.attributes, kZipAttrDirectory | kZipAttrArchive);
  ASSERT_EQ(GetZipEntry(z.h, 2, &e), kZipOk);
  EXPECT_EQ(e.attributes, kZipAttrReadOnly | kZipAttrHidden | kZipAttrSystem | kZipAttrArchive);
  ASSERT_EQ(GetZipEntry(z.h, 3, &e), kZipOk);
  EXPECT_EQ(e.attributes, kZipAttrDirectory);
  EXPECT_EQ(e.creation_time, FileTimeOf(local_noon));  // no extra field: the DOS time, read as local
  ASSERT_EQ(GetZipEntry(z.h, 4, &e), kZipOk);
  EXPECT_EQ(e.modification_time, FileTimeOf(1000000000));
  // Times the extra field lacks fall back to the DOS stamp, read as local time.
  EXPECT_EQ(e.access_time, FileTimeOf(local_noon));
  EXPECT_EQ(e.creation_time, FileTimeOf(local_noon));
  ASSERT_EQ(GetZipEntry(z.h, 5, &e), kZipOk);
  EXPECT_EQ(e.modification_time, FileTimeOf(1000000001));
  EXPECT_EQ(e.access_time, FileTimeOf(1000000002));
  EXPECT_EQ(e.creation_time, FileTimeOf(1000000003));
  ASSERT_EQ(GetZipEntry(z.h, 6, &e), kZipOk);
  // The cut block still yields its first time, and the access time it cannot hold falls back to
  // the DOS stamp.
  EXPECT_EQ(e.modification_time, FileTimeOf(1000000001));
  EXPECT_EQ(e.access_time, FileTimeOf(local_noon));
}

TEST(ZipReader, OpenRefusesWhatIsNoArchive) {
  TempDir dir;
  WriteFile(dir / "text.zip", "just some text, no archive at all\n");
  EXPECT_EQ(OpenZip(U16(dir / "text.zip").c_str(), nullptr), nullptr);
  EXPECT_EQ(OpenZip(U16(dir / "missing.zip").c_str(), nullptr), nullptr);
  // A directory path is refused just as a missing file is.
  EXPECT_EQ(OpenZip(U16(dir.path()).c_str(), nullptr), nullptr);
  ASSERT_EQ(mkfifo((dir / "fifo.zip").c_str(), 0600), 0);
  EXPECT_EQ(OpenZip(U16(dir / "fifo.zip").c_str(), nullptr), nullptr);  // returns, never blocks
  EXPECT_EQ(OpenZip(nullptr, nullptr), nullptr);
  EXPECT_EQ(CloseZipReader(nullptr), kZipBadArguments);
}

}  // namespace
