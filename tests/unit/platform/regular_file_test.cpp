// The one reader of whole files: contents of every size come back whole, a
// file that reports no size (/proc) is read to its end, the bound and the
// kinds of files it refuses fail at once with their errno.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/regular_file.h"
#include "unit/common/bounded_call.h"
#include "unit/common/test_files.h"

namespace {

using qm::test::TempDir;
using qm::test::WriteFile;

TEST(RegularFile, ReadsWholeFilesOfEverySize) {
  TempDir dir;
  for (size_t size : {size_t{0}, size_t{1}, size_t{4095}, size_t{65536}, size_t{300001}}) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + 3);
    WriteFile(dir / "f.bin", data);
    std::string out = "left over";
    ASSERT_TRUE(qm::platform::ReadRegularFile((dir / "f.bin").c_str(), out)) << size;
    EXPECT_EQ(out, data) << size;
  }
  // A file whose size reads as 0 until it is read.
  std::string out;
  ASSERT_TRUE(qm::platform::ReadRegularFile("/proc/self/status", out));
  EXPECT_NE(out.find("\nPid:"), std::string::npos);
  EXPECT_EQ(out.back(), '\n');
}

TEST(RegularFile, BoundAndRefusalsFailWithTheirErrno) {
  TempDir dir;
  WriteFile(dir / "ten", "0123456789");
  std::string out;
  EXPECT_TRUE(qm::platform::ReadRegularFile((dir / "ten").c_str(), out, 10));
  EXPECT_EQ(out, "0123456789");
  errno = 0;
  EXPECT_FALSE(qm::platform::ReadRegularFile((dir / "ten").c_str(), out, 9));
  EXPECT_EQ(errno, EFBIG);
  errno = 0;
  EXPECT_FALSE(qm::platform::ReadRegularFile("/proc/self/status", out, 16));  // no size known ahead
  EXPECT_EQ(errno, EFBIG);
  errno = 0;
  EXPECT_FALSE(qm::platform::ReadRegularFile((dir / "missing").c_str(), out));
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_FALSE(qm::platform::ReadRegularFile(dir.path().c_str(), out));
  EXPECT_EQ(errno, EISDIR);
  const std::string fifo = dir / "pipe";
  ASSERT_TRUE(qm::test::MakeFifo(fifo));
  bool read = true;
  EXPECT_TRUE(qm::test::ReturnsWithin([&] { read = qm::platform::ReadRegularFile(fifo.c_str(), out); }, {fifo}));
  EXPECT_FALSE(read);
}

}  // namespace
