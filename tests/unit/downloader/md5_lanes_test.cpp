// The repair's MD5 of many files at once: several files hashed side by side
// on each thread must each get the digest of their own whole content,
// whatever the sizes, the order in which lanes run dry and the thread count.
#include "downloader/md5_lanes.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "core_harness.h"

using qm::dltest::Md5;
using qm::downloader::Md5OfFiles;

namespace {

namespace fs = std::filesystem;

std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

class RepairCheckMd5 : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qm_md5_lanes_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path Write(const std::string& name, const std::string& bytes) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    return p;
  }

  fs::path dir_;
};

// Sizes on both sides of the padding's edge (56), a block (64), the read
// size (64 KiB) and odd lengths between, so that the lanes of one thread run
// dry at different times and take the next file mid-way.
TEST_F(RepairCheckMd5, EveryFileGetsTheDigestOfItsWholeContent) {
  const size_t sizes[] = {0,
                          1,
                          55,
                          56,
                          63,
                          64,
                          65,
                          119,
                          120,
                          128,
                          65535,
                          65536,
                          65537,
                          (200 << 10) + 17,
                          (1 << 20) + 3,
                          3 << 20,
                          (64 << 10) - 8,
                          130000};
  std::vector<fs::path> paths;
  int64_t total = 0;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    paths.push_back(Write(std::to_string(i) + ".bin", Bytes(sizes[i], static_cast<unsigned>(i))));
    total += static_cast<int64_t>(sizes[i]);
  }
  for (int threads : {1, 2, 3, 8, 64}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    std::atomic<int64_t> done{0};
    std::vector<std::string> got = Md5OfFiles(paths, threads, &done);
    ASSERT_EQ(got.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(got[i], Md5(paths[i])) << "size " << sizes[i];
    EXPECT_EQ(done.load(), total);
  }
  // Known digests, so that the reference itself is held too.
  std::atomic<int64_t> done{0};
  EXPECT_EQ(Md5OfFiles({Write("abc", "abc")}, 1, &done)[0], "900150983cd24fb0d6963f7d28e17f72");
}

// What cannot be read as a regular file gets no digest (never the digest of
// nothing), and the files around it are still hashed right.
TEST_F(RepairCheckMd5, WhatCannotBeReadHasNoDigest) {
  fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(dir_ / "folder");
  std::vector<fs::path> paths = {Write("a", Bytes(70000, 1)), dir_ / "missing",         fifo, dir_ / "folder",
                                 Write("empty", ""),          Write("b", Bytes(300, 2))};
  for (int threads : {1, 2}) {
    std::atomic<int64_t> done{0};
    std::vector<std::string> got = Md5OfFiles(paths, threads, &done);
    ASSERT_EQ(got.size(), paths.size());
    EXPECT_EQ(got[0], Md5(paths[0]));
    EXPECT_EQ(got[1], "");
    EXPECT_EQ(got[2], "");
    EXPECT_EQ(got[3], "");
    EXPECT_EQ(got[4], "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(got[5], Md5(paths[5]));
  }
  std::atomic<int64_t> done{0};
  EXPECT_TRUE(Md5OfFiles({}, 2, &done).empty());
}

}  // namespace
