/*
 * Checks the exported zlib wrappers and the zip entry helpers. Compression round-trips through
 * qm_compress, qm_compress2 and qm_uncompress at several levels, and the status codes are checked
 * for short buffers and for truncated, damaged and junk input. The zip tests add entries to an
 * archive file in place, creating it on the first add, and read them back by name through the heap
 * extractor. Where the unzip or zip tools are installed, results are checked against them. Refused
 * adds must leave an existing file unchanged and create no archive.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include "patching/exports_patching.h"
#include "test_util.h"

using namespace qmtest;

namespace {

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// size starts at a nonzero value so a failed lookup shows the export reset it to 0. found tells an
// empty entry from a missing one, since both give empty bytes. The heap block is copied out, then
// released with qm_zip_free.
Bytes Extract(const std::string& zip, const std::string& name, uint32_t flags = 0, bool* found = nullptr) {
  uint64_t size = 12345;
  void* p = qm_zip_extract_archive_file_to_heap(zip.c_str(), name.c_str(), &size, flags);
  if (found) *found = p != nullptr;
  if (!p) {
    EXPECT_EQ(size, 0u);
    return {};
  }
  Bytes out(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + size);
  qm_zip_free(p);
  return out;
}

// An empty comment is passed as a null pointer with length 0. level is passed as the last
// argument, which also carries flag bits above the level (see the 0x0400 refusal below).
int32_t AddEntry(const std::string& zip, const std::string& name, const std::string& data, uint32_t level = 6,
                 const std::string& comment = "") {
  return qm_zip_add_mem_to_archive_file_in_place(zip.c_str(), name.c_str(), data.data(), data.size(),
                                                 comment.empty() ? nullptr : comment.data(), uint16_t(comment.size()),
                                                 level);
}

}  // namespace

TEST(Compression, RoundTripsAtEveryLevel) {
  Bytes src = MakeData(100000, 81);
  // -1 takes the qm_compress path with no level. 10 and 15 lie above zlib's 0..9 range, yet must
  // still give Z_OK and a stream that decodes.
  for (int level : {-1, 0, 1, 6, 9, 10, 15}) {
    SCOPED_TRACE(level);
    // compressBound is zlib's worst case for this input, so the output room can never be too small
    // here.
    Bytes z(compressBound(src.size()));
    uint32_t zlen = uint32_t(z.size());
    int32_t rc = level == -1 ? qm_compress(z.data(), &zlen, src.data(), uint32_t(src.size()))
                             : qm_compress2(z.data(), &zlen, src.data(), uint32_t(src.size()), level);
    ASSERT_EQ(rc, Z_OK);
    ASSERT_LE(zlen, z.size());
    // A zlib stream (RFC 1950): header byte 0x78.
    EXPECT_EQ(z[0], 0x78);
    Bytes back(src.size());
    uint32_t blen = uint32_t(back.size());
    ASSERT_EQ(qm_uncompress(back.data(), &blen, z.data(), zlen), Z_OK);
    EXPECT_EQ(blen, src.size());
    EXPECT_TRUE(back == src);
  }
}

TEST(Compression, StatusCodes) {
  Bytes src = MakeData(5000, 82);
  Bytes small(10);
  uint32_t len = uint32_t(small.size());
  // 10 bytes cannot hold 5000 bytes of this data compressed, so the call reports Z_BUF_ERROR.
  EXPECT_EQ(qm_compress(small.data(), &len, src.data(), uint32_t(src.size())), Z_BUF_ERROR);

  Bytes z(compressBound(src.size()));
  uint32_t zlen = uint32_t(z.size());
  ASSERT_EQ(qm_compress2(z.data(), &zlen, src.data(), uint32_t(src.size()), 9), Z_OK);
  // Output room one byte short of the original gives Z_BUF_ERROR, not partial success.
  Bytes out(src.size() - 1);
  uint32_t olen = uint32_t(out.size());
  EXPECT_EQ(qm_uncompress(out.data(), &olen, z.data(), zlen), Z_BUF_ERROR);
  out.resize(src.size());
  olen = uint32_t(out.size());
  // With full output room but only half the stream, the decoder runs out of input and reports
  // Z_DATA_ERROR.
  EXPECT_EQ(qm_uncompress(out.data(), &olen, z.data(), zlen / 2), Z_DATA_ERROR);
  Bytes bad = z;
  bad[zlen / 2] ^= 0xff;
  olen = uint32_t(out.size());
  // A flipped byte may surface as an inflate error or a checksum mismatch, so only "not Z_OK" is
  // required.
  EXPECT_NE(qm_uncompress(out.data(), &olen, bad.data(), zlen), Z_OK);
  Bytes junk = {1, 2, 3, 4};
  olen = uint32_t(out.size());
  // Four arbitrary bytes do not form a valid zlib header.
  EXPECT_EQ(qm_uncompress(out.data(), &olen, junk.data(), 4), Z_DATA_ERROR);
}

TEST(ZipEntries, AddCreatesAppendsAndPassesUnzip) {
  TempDir dir;
  std::string zip = dir / "a.zip";
  // 1 means the entry was added; the first add creates the archive.
  ASSERT_EQ(AddEntry(zip, "first.txt", "hello zip"), 1);
  ASSERT_TRUE(Exists(zip));
  ASSERT_EQ(AddEntry(zip, "dir/second.bin", Text(MakeData(70000, 83)), 10), 1);
  // Level 0 stores the entry uncompressed, which unzip -v later lists as Stored.
  ASSERT_EQ(AddEntry(zip, "stored.txt", "stored", 0, "a comment"), 1);
  ASSERT_EQ(AddEntry(zip, "empty", ""), 1);

  EXPECT_EQ(Text(Extract(zip, "first.txt")), "hello zip");
  EXPECT_TRUE(Extract(zip, "dir/second.bin") == MakeData(70000, 83));
  EXPECT_EQ(Text(Extract(zip, "stored.txt")), "stored");
  bool found = false;
  // An empty entry is found but yields no bytes.
  EXPECT_TRUE(Extract(zip, "empty", 0, &found).empty());
  EXPECT_TRUE(found);

  if (HaveTool("unzip")) {
    EXPECT_EQ(RunTool({"unzip", "-t", zip}), 0);
    ASSERT_EQ(RunTool({"unzip", "-p", zip, "dir/second.bin"}, dir / "out"), 0);
    EXPECT_TRUE(ReadBytes(dir / "out") == MakeData(70000, 83));
    ASSERT_EQ(RunTool({"unzip", "-l", zip}, dir / "list"), 0);
    std::string list = Text(ReadBytes(dir / "list"));
    // unzip -l ends with a count line, so all four adds must be present.
    EXPECT_NE(list.find("4 files"), std::string::npos) << list;
    ASSERT_EQ(RunTool({"unzip", "-v", zip}, dir / "verbose"), 0);
    std::string verbose = Text(ReadBytes(dir / "verbose"));
    EXPECT_NE(verbose.find("Stored"), std::string::npos);
    EXPECT_NE(verbose.find("Defl"), std::string::npos);
  }
}

TEST(ZipEntries, RefusalsLeaveFilesAlone) {
  TempDir dir;
  WriteFile(dir / "not.zip", "this is not a zip file");
  // 0 means refused; the non-zip file must keep its exact text.
  EXPECT_EQ(AddEntry(dir / "not.zip", "x", "data"), 0);
  EXPECT_EQ(Text(ReadBytes(dir / "not.zip")), "this is not a zip file");
  EXPECT_EQ(AddEntry(dir / "a.zip", "x", "data", 11), 0);  // level above 10
  EXPECT_EQ(AddEntry(dir / "a.zip", "/abs", "data"), 0);
  // A flag bit above the level makes the add refused.
  EXPECT_EQ(AddEntry(dir / "a.zip", "raw", "data", 6 | 0x0400), 0);
  // None of the three refusals above may have created the archive.
  EXPECT_FALSE(Exists(dir / "a.zip"));
  EXPECT_EQ(AddEntry(dir / "no/such/folder/a.zip", "x", "data"), 0);
  // Null data with a nonzero size is refused.
  EXPECT_EQ(qm_zip_add_mem_to_archive_file_in_place((dir / "b.zip").c_str(), "x", nullptr, 5, nullptr, 0, 6), 0);
}

TEST(ZipEntries, ExtractLookupFlags) {
  TempDir dir;
  std::string zip = dir / "z.zip";
  ASSERT_EQ(AddEntry(zip, "Folder/Name.TXT", "content"), 1);
  EXPECT_EQ(Text(Extract(zip, "folder/name.txt")), "content");  // case ignored by default
  bool found = true;
  // Flag 0x0100 makes the lookup case-sensitive, so the lower-case name is not found.
  Extract(zip, "folder/name.txt", 0x0100, &found);
  EXPECT_FALSE(found);
  EXPECT_EQ(Text(Extract(zip, "Folder/Name.TXT", 0x0100)), "content");
  // Flag 0x0200 matches the bare file name with the folder left out, and case is still ignored.
  EXPECT_EQ(Text(Extract(zip, "name.txt", 0x0200)), "content");
  Extract(zip, "missing", 0, &found);
  EXPECT_FALSE(found);
  Extract(dir / "none.zip", "x", 0, &found);
  EXPECT_FALSE(found);

  // Archives of the reference tool read back too; a damaged entry does not.
  if (HaveTool("zip")) {
    WriteFile(dir / "big.bin", MakeData(50000, 84));
    // zip runs inside the folder so the entry is stored as big.bin with no path.
    ASSERT_EQ(RunTool({"sh", "-c", "cd '" + dir.path() + "' && zip -q -9 ref.zip big.bin"}), 0);
    EXPECT_TRUE(Extract(dir / "ref.zip", "big.bin") == MakeData(50000, 84));
    Bytes z = ReadBytes(dir / "ref.zip");
    // Flipping a byte in the middle damages the compressed data, and the extractor must return
    // nothing.
    z[z.size() / 2] ^= 0xff;
    WriteFile(dir / "bad.zip", z);
    Extract(dir / "bad.zip", "big.bin", 0, &found);
    EXPECT_FALSE(found);
  }
}
