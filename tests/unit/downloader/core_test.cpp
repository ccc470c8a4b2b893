// The downloader core on its own, against a local web seed and tracker.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "core_harness.h"

using namespace qm::dltest;

namespace {

constexpr size_t kPiece = 256 * 1024;  // seedkit's default piece size

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qm_dl_" + std::to_string(getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    ASSERT_TRUE(server_.Start(root_ / "served"));
  }
  void TearDown() override { fs::remove_all(root_); }

  // Piece-aligned files, so that damage to one never touches its neighbours'
  // pieces.
  // `programs` are made executable: the torrent marks them so.
  void Publish(const std::vector<std::pair<std::string, size_t>>& files,
               const std::vector<std::string>& programs = {}) {
    files_ = files;
    MakeGame(root_ / "game", files);
    for (const std::string& p : programs)
      fs::permissions(root_ / "game" / p, fs::perms::owner_exec, fs::perm_options::add);
    ASSERT_TRUE(server_.Publish(root_ / "game", "demo"));
  }
  void ExpectSameFiles(const fs::path& dir) {
    for (auto& [name, size] : files_) EXPECT_EQ(Md5(dir / name), Md5(root_ / "game" / name)) << name;
  }

  fs::path root_;
  SeedServer server_;
  std::vector<std::pair<std::string, size_t>> files_;
};

TEST_F(CoreTest, DownloadsFromTheWebSeedThenRepairsOnlyTheDamagedFiles) {
  Publish({{"a.bin", 4 * kPiece}, {"data/b.bin", 4 * kPiece}, {"data/c.bin", 2 * kPiece}, {"z.bin", 8 * kPiece}},
          {"data/c.bin"});
  const fs::path dest = root_ / "install";
  auto runnable = [&](const char* name) { return access((dest / name).c_str(), X_OK) == 0; };
  {
    CoreRun run;
    ASSERT_TRUE(run.Start(CoreArgs(dest, server_.Url(), "demo.manifest", "download")));
    ASSERT_TRUE(run.WaitState(15, 60000)) << run.replies()["P2PState"];
    auto& r = run.replies();
    EXPECT_EQ(r["TotalByte"], std::to_string(18 * kPiece));
    EXPECT_EQ(r["IncompleteByte"], "0");
    EXPECT_EQ(r["Percentage"], "100.00");
    EXPECT_EQ(r["PercentageDownloaded"], "100.00");
    EXPECT_EQ(r["UploadBandWidth"], "0.00");  // a web seed only: nobody to upload to
    EXPECT_EQ(r["FileName"], "a.bin");
    EXPECT_EQ(r.count("Error"), 0u);
    EXPECT_EQ(run.Quit(), 0);
  }
  ExpectSameFiles(dest);
  EXPECT_EQ(server_.SeedBytes(), static_cast<int64_t>(18 * kPiece));
  // The program marked executable can be started; the data files cannot.
  EXPECT_TRUE(runnable("data/c.bin"));
  EXPECT_FALSE(runnable("a.bin"));

  // A corrupted, a truncated and a missing file; z.bin stays as it is.
  {
    std::fstream f(dest / "a.bin", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(kPiece + 5);
    f.write("\xff\xfe\xfd", 3);
  }
  fs::resize_file(dest / "data/b.bin", kPiece + 100);
  fs::remove(dest / "data/c.bin");
  struct stat before {};
  stat((dest / "z.bin").c_str(), &before);
  const int64_t served = server_.SeedBytes();
  {
    CoreRun run;
    ASSERT_TRUE(run.Start(CoreArgs(dest, server_.Url(), "demo.manifest", "repair")));
    bool verified_some = false;
    ASSERT_TRUE(run.WaitFor(
        [&](auto& r) {
          if (r["P2PState"] == "12" || r["VerifyPercentage"] == "1.0000") verified_some = true;
          return r["P2PState"] == "15";
        },
        60000));
    EXPECT_TRUE(verified_some);
    EXPECT_EQ(run.Quit(), 0);
  }
  ExpectSameFiles(dest);
  EXPECT_TRUE(runnable("data/c.bin"));  // also when the repair wrote it anew
  // Only the damaged pieces came again: one of a.bin, three of b.bin, c.bin whole.
  EXPECT_EQ(server_.SeedBytes() - served, static_cast<int64_t>(6 * kPiece));
  struct stat after {};
  stat((dest / "z.bin").c_str(), &after);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// A repair of an intact folder reads every file once and fetches nothing;
// a file damaged in its middle costs only its damaged piece, even when the
// folder's resume data is gone.
TEST_F(CoreTest, RepairOfAnIntactFolderFetchesNothing) {
  Publish({{"a.bin", 3 * kPiece}, {"b.bin", 5 * kPiece + 123}, {"empty.txt", 0}});
  const fs::path dest = root_ / "install";
  {
    CoreRun run;
    ASSERT_TRUE(run.Start(CoreArgs(dest, server_.Url(), "demo.manifest", "download")));
    ASSERT_TRUE(run.WaitState(15, 60000)) << run.replies()["P2PState"];
    EXPECT_EQ(run.Quit(), 0);
  }
  fs::remove(dest / ".r2uvadirod/resume.dat");
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      std::fstream f(dest / "b.bin", std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(2 * kPiece + 9);
      f.write("\x01", 1);
    }
    const int64_t served = server_.SeedBytes();
    CoreRun run;
    ASSERT_TRUE(run.Start(CoreArgs(dest, server_.Url(), "demo.manifest", "repair")));
    ASSERT_TRUE(run.WaitState(15, 60000)) << run.replies()["P2PState"];
    EXPECT_EQ(run.replies().count("Error"), 0u);
    EXPECT_EQ(run.Quit(), 0);
    ExpectSameFiles(dest);
    EXPECT_EQ(server_.SeedBytes() - served, round == 0 ? 0 : static_cast<int64_t>(kPiece)) << "round " << round;
  }
}

TEST_F(CoreTest, ResumesAfterBeingKilled) {
  Publish({{"big.bin", 64 * kPiece}});
  const fs::path dest = root_ / "install";
  {
    CoreRun run;
    // 2 MiB/s: 16 MiB take several seconds, long enough to be cut off midway.
    ASSERT_TRUE(run.Start(CoreArgs(dest, server_.Url(), "demo.manifest", "download", {"-DownloadLimit", "2048"})));
    ASSERT_TRUE(run.WaitFor([](auto& r) { return std::atof(r["Percentage"].c_str()) >= 30; }, 30000));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past a resume save
    ASSERT_LT(std::atof(run.Query()["Percentage"].c_str()), 90);
    run.child().Signal(SIGKILL);
    EXPECT_EQ(run.child().Wait(5000), 128 + SIGKILL);
  }
  const int64_t first = server_.SeedBytes();
  CoreRun run;
  ASSERT_TRUE(run.Start(CoreArgs(dest, server_.Url(), "demo.manifest", "download")));
  // The second run starts from what the first one kept.
  ASSERT_TRUE(run.WaitFor([](auto& r) { return r["P2PState"] == "14" || r["P2PState"] == "15"; }, 30000));
  EXPECT_GE(std::atof(run.replies()["Percentage"].c_str()), 30);
  ASSERT_TRUE(run.WaitState(15, 60000));
  EXPECT_EQ(run.Quit(), 0);
  ExpectSameFiles(dest);
  EXPECT_LT(server_.SeedBytes() - first, static_cast<int64_t>(64 * kPiece * 7 / 10));
}

// The core says complete only once every listed file, read back from the
// disk, has the manifest's MD5. Resume data that claims every piece of a
// file the disk has since lost is caught and the lost piece fetched again; a
// manifest that disagrees with the torrent never ends as complete.
TEST_F(CoreTest, EveryFileIsCheckedAgainstTheManifestBeforeCompletion) {
  Publish({{"a.bin", 4 * kPiece}, {"b.bin", 2 * kPiece}, {"empty.txt", 0}});
  const fs::path dest = root_ / "install";
  {
    CoreRun run;  // keeps its download information: the resume data says "all"
    ASSERT_TRUE(run.Start(CoreArgs(dest, server_.Url(), "demo.manifest", "download")));
    ASSERT_TRUE(run.WaitState(15, 60000)) << run.replies()["P2PState"];
    EXPECT_EQ(run.Quit(), 0);
  }
  ExpectSameFiles(dest);
  ASSERT_TRUE(fs::exists(dest / ".r2uvadirod/resume.dat"));
  {
    std::fstream f(dest / "b.bin", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(kPiece + 7);
    f.write("\x01\x02\x03", 3);
  }
  const int64_t served = server_.SeedBytes();
  {
    CoreRun run;
    ASSERT_TRUE(run.Start(CoreArgs(dest, server_.Url(), "demo.manifest", "download")));
    // The check itself may pass between two looks at the state; what shows
    // it is that the damaged piece is fetched again although the resume
    // data said everything was there.
    ASSERT_TRUE(run.WaitState(15, 60000)) << run.replies()["P2PState"];
    EXPECT_EQ(run.Quit(), 0);
  }
  ExpectSameFiles(dest);
  EXPECT_EQ(server_.SeedBytes() - served, static_cast<int64_t>(kPiece));  // the damaged piece alone

  // The manifest names another MD5 for a.bin than the torrent's pieces give.
  const fs::path manifest = root_ / "served" / "demo.manifest";
  std::string text = ReadFile(manifest);
  const std::string md5 = Md5(root_ / "game" / "a.bin");
  ASSERT_NE(text.find(md5), std::string::npos);
  text.replace(text.find(md5), md5.size(), std::string(32, '0'));
  std::ofstream(manifest, std::ios::binary | std::ios::trunc) << text;
  CoreRun run;
  ASSERT_TRUE(run.Start(CoreArgs(root_ / "install2", server_.Url(), "demo.manifest", "download")));
  bool complete = false;
  ASSERT_TRUE(run.WaitFor(
      [&](auto& r) {
        complete = complete || r["P2PState"] == "15";
        return r.count("Error") > 0;
      },
      60000));
  auto& r = run.replies();
  EXPECT_FALSE(complete);
  EXPECT_EQ(r["Error"], "ReadSeed");
  EXPECT_EQ(r["ErrorCode"], std::to_string(EPROTO));
  EXPECT_NE(r["ErrorFile"].find("a.bin"), std::string::npos) << r["ErrorFile"];
  EXPECT_EQ(r["P2PState"], "13");
  EXPECT_EQ(run.Quit(), 0);
}

TEST_F(CoreTest, DownloadsFromASeedingPeerAlone) {
  Publish({{"a.bin", 6 * kPiece}, {"b.bin", 3 * kPiece + 1234}});
  // A second core seeds the finished game; the web seed refuses everyone.
  CoreRun seeder;
  ASSERT_TRUE(seeder.Start(CoreArgs(root_ / "game", server_.Url(), "demo.manifest", "download")));
  ASSERT_TRUE(seeder.WaitState(15, 30000));
  server_.Fail(404, "/seed/");
  const fs::path dest = root_ / "install";
  CoreRun run;
  ASSERT_TRUE(run.Start(CoreArgs(dest, server_.Url(), "demo.manifest", "download")));
  ASSERT_TRUE(run.WaitState(15, 60000)) << run.replies()["P2PState"];
  EXPECT_EQ(run.Quit(), 0);
  ExpectSameFiles(dest);
  EXPECT_EQ(server_.SeedBytes(), 0);
  EXPECT_EQ(seeder.Quit(), 0);
}

// Failures reach the launcher as error keys with the system's code and the
// file or address concerned.
TEST_F(CoreTest, FailuresGiveErrorKeys) {
  Publish({{"a.bin", 2 * kPiece}, {"sub/b.bin", kPiece}});
  struct Case {
    const char* name;
    std::function<void(const fs::path& dest)> arrange;
    std::string manifest;
    std::vector<std::string> kinds;
    std::vector<int> codes;
    std::string file_part;
    int state;  // -1: any
  };
  const Case cases[] = {
      {"manifest missing",
       [](const fs::path&) {},
       "nothing.manifest",
       {"DownloadTorrent"},
       {404},
       "nothing.manifest",
       6},
      {"web seed failing",
       [&](const fs::path&) { server_.Fail(500, "/seed/"); },
       "demo.manifest",
       {"DownloadSeed"},
       {500},
       "/seed/",
       -1},
      {"a file where a folder belongs",
       [&](const fs::path& dest) {
         server_.Fail(200, "/seed/");
         fs::create_directories(dest);
         std::ofstream(dest / "sub") << "user's file";
       },
       "demo.manifest",
       {"OpenFile", "WriteFile"},
       {ENOTDIR, EEXIST},
       "sub",
       -1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dest = root_ / ("install" + std::to_string(n++));
    c.arrange(dest);
    CoreRun run;
    ASSERT_TRUE(run.Start(CoreArgs(dest, server_.Url(), c.manifest, "download")));
    ASSERT_TRUE(run.WaitFor([](auto& r) { return r.count("Error") > 0; }, 30000));
    auto& r = run.replies();
    EXPECT_NE(std::find(c.kinds.begin(), c.kinds.end(), r["Error"]), c.kinds.end()) << r["Error"];
    EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), std::atoi(r["ErrorCode"].c_str())), c.codes.end())
        << r["ErrorCode"];
    EXPECT_NE(r["ErrorFile"].find(c.file_part), std::string::npos) << r["ErrorFile"];
    if (c.state >= 0) {
      EXPECT_EQ(r["P2PState"], std::to_string(c.state));
    }
    EXPECT_EQ(run.Quit(), 0);
  }
}

TEST_F(CoreTest, BadOptionsAreReportedAsState2) {
  CoreRun run;
  ASSERT_TRUE(run.Start({"-Dir", (root_ / "x").string(), "-Mode", "sideways"}));
  ASSERT_TRUE(run.WaitState(2, 5000));
  EXPECT_EQ(run.Quit(), 0);
}

// Bytes over time stay under the limit, from the command line and from a
// "set" on the line channel (generous bounds: this is not a benchmark).
TEST_F(CoreTest, HonoursTheDownloadLimit) {
  Publish({{"big.bin", 48 * kPiece}});
  CoreRun run;
  ASSERT_TRUE(
      run.Start(CoreArgs(root_ / "install", server_.Url(), "demo.manifest", "download", {"-DownloadLimit", "512"})));
  ASSERT_TRUE(
      run.WaitFor([](auto& r) { return r["P2PState"] == "14" && std::atof(r["Percentage"].c_str()) > 0; }, 30000));
  // KiB/s the core completed over a few seconds (what reached its disk and
  // passed the piece check, so that socket buffers do not count).
  auto measure = [&](double seconds) {
    int64_t b0 = std::atoll(run.Query()["IncompleteByte"].c_str());
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
    int64_t b1 = std::atoll(run.Query()["IncompleteByte"].c_str());
    return (b0 - b1) / std::chrono::duration<double>(Clock::now() - t0).count() / 1024;
  };
  const double slack = 2.0 * kPiece / 1024 / 4;  // two pieces either side of the window
  double slow = measure(4);
  // Only the ceiling is the limit's promise; a busy machine may starve the
  // core below it, so the floor is just "still moving".
  EXPECT_LT(slow, 512 * 1.25 + slack);
  EXPECT_GT(slow, 0);
  // The core's own reading of its speed is in KiB/s too, under the limit;
  // what it has fetched of what was missing lies within 0..100.
  double told = 0, fetched = -1;
  EXPECT_TRUE(run.WaitFor(
      [&](auto& r) {
        told = std::atof(r["DownloadBandWidth"].c_str());
        fetched = std::atof(r["PercentageDownloaded"].c_str());
        return told > 0 && fetched > 0;
      },
      10000));
  EXPECT_LT(told, 512 * 2.0);
  EXPECT_LE(fetched, 100.0);
  run.Send("set dbl 128\n");
  EXPECT_EQ(run.NextLine(2000), "[set]dbl=128");
  // Blocks asked for at the old rate may still land after the change: let
  // them settle, then look over a longer window (two pieces of slack in it).
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  double slower = measure(8);
  EXPECT_LT(slower, 128 * 1.25 + 2.0 * kPiece / 1024 / 8);
  run.Send("set dbl 0\n");  // no limit
  EXPECT_TRUE(run.WaitState(15, 60000));
  EXPECT_EQ(run.Quit(), 0);
}

}  // namespace
