// The main game module (ku, kumini, kudno) on the workers of the real
// launcher, offscreen. The test builds game homes on a drive of the launcher
// (one with a blank in its name, one with a Chinese name, the mini and the
// tide editions, one without its updater), each carrying the game program
// doubles under the names the module starts, and puts the game's service
// files on the services double. A page runs the Lua suites of tests/lua/ku
// (each on the worker the pages use) and the test then reads what every
// double recorded: argument vectors, environment and channel records.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lua/common/suite_run.h"
#include "services/services_double.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::test::Argv;
using qm::test::DoubleCalls;

constexpr char kSecret[] = "acct77:Tok3nOfTheRun";
constexpr char kGlp[] = "GlpSecret991";

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The UTF-8 bytes of a settings file as the game writes it.
std::string Template(const std::string& extra) {
  return "<GameConfig>\n\t<Graphics>\n\t\t<RenderLevel value=\"2\"/>\n\t\t<NewRtSwitch value=\"1\"/>\n\t</Graphics>\n" +
         extra + "</GameConfig>";
}

// The map editor's package as the publisher ships it: a zip of the editor's
// folders, made by the zip tool.
bool MakeEditorPackage(const fs::path& to) {
  fs::path staging = to.parent_path() / "editor-package";
  Write(staging / "mapeditor/MapEditor.dat", "editor data");
  Write(staging / "program/bin/EditorData/fresh.txt", "fresh");
  std::string cmd = "cd '" + staging.string() + "' && zip -qr '" + to.string() + "' mapeditor program";
  bool made = std::system(cmd.c_str()) == 0;
  fs::remove_all(staging);
  return made;
}

void MakeHome(const fs::path& home, const std::string& template_extra, bool updater = true) {
  fs::path bin = home / "program/bin/Release64";
  fs::create_directories(bin);
  std::vector<std::string> programs = {"QuorvRunnerNG.exe", "QuorvRunnerNGx64_b.exe", "GameShelfHost.exe",
                                       "ClientRepair.exe",  "ClientSlim.exe",         "MapEditor.exe"};
  if (updater) programs.push_back("wcx_patcher.exe");
  for (const std::string& name : programs) fs::copy_file(QM_GAME_DOUBLE, bin / name);
  fs::copy_file(QM_GAME_DOUBLE, home / "VersionSelector.exe");
  Write(home / "version.txt", "01-02-03-04-05\r\n");
  Write(home / "map_version.txt", "editor 01-01-01-01-01\n");
  Write(home / "wcx_patcher.ini", "[PubServerList]\nurl=https://list.invalid/\n[URL]\nserver_list_url=\n");
  Write(home / "program/settingTemplate.xml", Template(template_extra));
  Write(home / "program/setting.ini", "[Main]\nName=one\n");
  Write(home / "program/bin/EditorData/setting.xml", Template(""));
  Write(home / "program/bin/EditorData/old.txt", "old");
  fs::create_directories(home / "artist/res");
  fs::create_directories(home / "patch");
}

struct GameRun : qm::test::SuiteRun {
  std::unique_ptr<qm::test::ServicesDouble> services;
  fs::path drive, files;

  fs::path Bin(const std::string& home) const { return drive / "Games" / home / "program/bin/Release64"; }
  std::string Channel(const fs::path& program) const { return LauncherRoot::Read(program.string() + ".channel"); }
};

qm::test::SuitePlan Plan(GameRun& r) {
  qm::test::SuitePlan plan;
  plan.folder = "ku";
  plan.suites = {{"ku_home", "0"}, {"ku_servers", "5"}, {"ku_weights", "0"}, {"ku_flows", "2"}};
  plan.each = 200000ms;
  plan.bound = 300s;
  plan.extra = {"--ku-home-dir=D:\\Games\\Wcx Home"};
  plan.ascii_answers = true;
  plan.prepare = [&r](const fs::path& res) -> std::string {
    r.services = std::make_unique<qm::test::ServicesDouble>(r.root.root() + "/services");
    if (!r.services->ok()) return "services double did not start";
    // The game's files on the double.
    fs::path files = r.files = fs::path(r.services->state_dir()) / "files";
    Write(files / "wcx/vrblist.txt",
          "a;b;c;1;1;127.0.0.1:9001;3;一区服;推荐区;101;0;2;5;x;2full;1x\n"
          "a;b;c;;0;127.0.0.1:9002;2;Two;g;102;1;0;0;x;;0\n");
    Write(files / "xt/vrb/wcxGroups/groups.json",
          R"([{"gid":1,"cname":"甲服","rname":"","merged_to":2,"merged":"2021"},)"
          R"({"gid":2,"cname":"乙服","rname":"","merged_to":3,"merged":"2022"},)"
          R"({"gid":3,"cname":"丙服","rname":"丁服","merged_to":0,"merged":""},)"
          R"({"gid":101,"cname":"一区服","rname":"","merged_to":0,"merged":""}])");
    std::string seed =
        "<seed>\n<Version value=\"07-08-09-10-11\"/>\n<TotalSizeKB value=\"1234\"/>\n"
        "<DownloadSizeKB value=\"56\"/>\n</seed>\n";
    for (const char* s : {"wcx/clienti_data.xml", "wcx/clienti_hrcdn_data.xml", "wcxlite/clienti_lite_data.xml",
                          "wcxdno/clienti_dno_data.xml", "wcx/mapeditor_data.xml"})
      Write(files / s, seed);
    Write(files / "wcx/map_version.txt", "02-02-02-02-02\n");
    Write(files / "wcx/seeds/01-01-01-01-01/operation_before_install_list.obil",
          "program/bin/EditorData/old.txt\n../../outside.txt\nD:/Games/victim.txt\n"
          "program/bin/Release64/wcx_patcher.exe\nprogram/bin/EditorData/../../../victim.txt\n");
    Write(files / "wcx/clienti_mods_data.xml",
          "<mods>\n<mod name=\"pathtracing_01\" showname=\"PT\" sizeKB=\"102400\"/>\n"
          "<mod name=\"hd_01\" showname=\"HD\" sizeKB=\"204800\" bMicroendMod=\"1\"/>\n</mods>\n");

    // Homes on drive D.
    r.drive = fs::path(r.root.root()) / "drives/d";
    fs::path games = r.drive / "Games";
    MakeHome(games / "Wcx Home", "");
    Write(games / "victim.txt", "stays");
    Write(r.drive / "outside.txt", "stays");
    MakeHome(games / "雾川行 客户端", "");
    MakeHome(games / "mini", "\t<LiteConfig>\n\t\t<LiteFlag value=\"1\"/>\n\t</LiteConfig>\n");
    MakeHome(games / "dno", "\t<DNOSetting>\n\t\t<DNOFLag value=\"1\"/>\n\t</DNOSetting>\n");
    MakeHome(games / "noupdater", "", false);
    MakeHome(games / "inner", "");
    Write(games / "inner/wcx_patcher.ini", "[Patch]\nx=1\n[URL]\nserver_list_url=http://192.168.1.2/list.txt\n");
    Write(games / "dno/program/setting.xml", Template("\t<Old>\n\t\t<Kept value=\"1\"/>\n\t</Old>\n"));
    Write(games / "雾川行 客户端/program/wcx_setting.xml", Template(""));
    chmod((games / "雾川行 客户端/program/wcx_setting.xml").c_str(), 0444);
    Write(games / "雾川行 客户端/program/bin/Release64/ClientRepair.exe.advice", "line one\nline two\n");
    // The editor's package where its download leaves it; the root's own
    // unpacker (the one the installation ships) unpacks it.
    if (!MakeEditorPackage(games / "Wcx Home/mapeditor.install")) return "no editor package made (zip)";
    // A home whose resources folder is a link to a folder elsewhere, which
    // holds a file of the advice file's name.
    MakeHome(games / "linked", "");
    fs::remove(games / "linked/artist/res");
    Write(r.drive / "elsewhere/dumpadvice_tmp.txt", "not the game's");
    fs::create_directory_symlink(r.drive / "elsewhere", games / "linked/artist/res");

    // Where the suites find the double's files (system path, UTF-8).
    Write(res / "tests/ku_env.lua", "return { files = [==[" + files.string() + "]==] }\n");
    std::ofstream ini(r.root.root() + "/setting.ini", std::ios::binary);
    ini << "[Global]\r\nIsInInner=0\r\nServiceHosts=" << r.services->address()
        << "\r\nServiceCAFile=" << r.services->ca_file() << "\r\n";
    return {};
  };
  plan.after_stop = [&r] { r.services.reset(); };  // nothing asks the services any more
  return plan;
}

GameRun* TheRun() { return qm::test::RunOnce(Plan); }

TEST(GameModule, HomesVersionsEditionsAndSettingsFiles) { qm::test::ExpectSuite(TheRun(), "ku_home"); }
TEST(GameModule, ServerListsMergesAndPlayers) { qm::test::ExpectSuite(TheRun(), "ku_servers"); }
TEST(GameModule, WeightedPicksCoverEverySlot) { qm::test::ExpectSuite(TheRun(), "ku_weights"); }
TEST(GameModule, LaunchUpdateRepairSlimAndEditorFlows) { qm::test::ExpectSuite(TheRun(), "ku_flows"); }

TEST(GameModule, RunnerGetsTheLaunchTextAsOneArgumentAndTheLoginInItsEnvironment) {
  QM_REQUIRE_SUITE_RUN(r, TheRun());
  auto calls = DoubleCalls(r->Bin("Wcx Home") / "QuorvRunnerNGx64_b.exe");
  ASSERT_FALSE(calls.empty()) << r->log;
  auto argv = Argv(calls[0]);
  ASSERT_EQ(argv.size(), 2u);
  EXPECT_EQ(argv[1], "127.0.0.1:9001@0[一区服] __RESERVE__={}__CREATE_FACE__={}__MD5__={abc} -ProdEnv");
  EXPECT_EQ(calls[0]["env"]["QM_GAME_LOGIN"], kSecret);
  EXPECT_EQ(calls[0]["cwd"].get<std::string>(), r->Bin("Wcx Home").string());
  // The plain runner started for the hostile suffix; the multi-client host.
  auto plain = DoubleCalls(r->Bin("Wcx Home") / "QuorvRunnerNG.exe");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(Argv(plain[0]).size(), 2u);
  auto host = DoubleCalls(r->Bin("Wcx Home") / "GameShelfHost.exe");
  ASSERT_EQ(host.size(), 1u);
  EXPECT_EQ(host[0]["env"]["QM_GAME_LOGIN"], kSecret);
  // The runner answered the launcher's ping on the channel.
  EXPECT_NE(r->Channel(r->Bin("Wcx Home") / "QuorvRunnerNGx64_b.exe").find("got ping 8 0"), std::string::npos);
}

TEST(GameModule, CredentialsAreInNoLogAndOnNoCommandLine) {
  QM_REQUIRE_SUITE_RUN(r, TheRun());
  EXPECT_EQ(r->log.find(kSecret), std::string::npos);
  EXPECT_EQ(r->log.find("Tok3nOfTheRun"), std::string::npos);
  EXPECT_EQ(r->log.find(kGlp), std::string::npos);
  EXPECT_EQ(r->gather.find("Tok3nOfTheRun"), std::string::npos);
  for (const auto& entry : fs::recursive_directory_iterator(r->drive)) {
    if (entry.path().extension() != ".calls") continue;
    for (const auto& call : DoubleCalls(entry.path().parent_path() / entry.path().stem()))
      for (const std::string& a : Argv(call)) {
        EXPECT_EQ(a.find("Tok3nOfTheRun"), std::string::npos) << entry.path();
        EXPECT_EQ(a.find(kGlp), std::string::npos) << entry.path();
      }
  }
  auto slim = DoubleCalls(r->Bin("Wcx Home") / "ClientSlim.exe");
  ASSERT_FALSE(slim.empty());
  EXPECT_EQ(Argv(slim[0]), (std::vector<std::string>{Argv(slim[0])[0], "-target-dir", "D:\\Games\\Wcx Home",
                                                     "-slim_and_upload", "-glp", "", "-vrb-product", "15"}));
  EXPECT_EQ(slim[0]["env"]["QM_GAME_GLP"], kGlp);
}

TEST(GameModule, UpdaterStartedWithItsParametersAndSpeaksOnTheChannel) {
  QM_REQUIRE_SUITE_RUN(r, TheRun());
  auto calls = DoubleCalls(r->Bin("Wcx Home") / "wcx_patcher.exe");
  ASSERT_FALSE(calls.empty());
  auto argv = Argv(calls[0]);
  ASSERT_GE(argv.size(), 10u);
  EXPECT_EQ(argv[1], "-dlchannel");
  EXPECT_EQ(argv[2], "yunfan");
  EXPECT_EQ(argv[3], "-dlcdn");
  EXPECT_EQ(argv[4], "ronghe x");  // a CDN name with a blank stays one argument
  EXPECT_EQ(argv[5], "-device");
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 7, argv.end()),
            (std::vector<std::string>{"-usedlfbp", "-nomod", "false"}));
  std::string channel = r->Channel(r->Bin("Wcx Home") / "wcx_patcher.exe");
  for (const char* want :
       {"ready QMMW_updaterp8 0", "got ping 8 -1", "sent pong 0", "got version-request 8",
        "sent version 01-02-03-04-05 0", "got start 8", "sent response 0", "sent report 50 0", "sent report 100 0"})
    EXPECT_NE(channel.find(want), std::string::npos) << want << "\n" << channel;
  EXPECT_NE(r->gather.find("UpdateChannel=yunfan"), std::string::npos);
  EXPECT_NE(r->gather.find("KUVersion=01-02-03-04-05"), std::string::npos);
}

TEST(GameModule, RepairOfAChineseHomeWithBlanksPassesEachValueAsOneArgument) {
  QM_REQUIRE_SUITE_RUN(r, TheRun());
  auto calls = DoubleCalls(r->Bin("雾川行 客户端") / "ClientRepair.exe");
  ASSERT_EQ(calls.size(), 2u) << r->log;
  // The repair and the dump analysis run on different workers: either may be
  // recorded first.
  if (Argv(calls[0]).size() > 1 && Argv(calls[0])[1] == "-analyze_dump") std::swap(calls[0], calls[1]);
  auto argv = Argv(calls[0]);
  std::vector<std::string> want = {argv[0],
                                   "-vrel-read-all",
                                   ".*(scene|lods)[0-9]*\\.vrel",
                                   "-dlchannel",
                                   "evil -seed-url https://evil.invalid/x",
                                   "-target-dir",
                                   "D:\\Games\\雾川行 客户端",
                                   "-seed-url",
                                   "https://cdn.quill-marsh.example/wcx/clienti_data.xml",
                                   "-vrb-product",
                                   "9",
                                   "usenewdl",
                                   "-client_type",
                                   "wcx",
                                   "-enablemod",
                                   "true",
                                   "-slim_repair",
                                   "true"};
  EXPECT_EQ(argv, want);
  // The home's own tool ran: the downloaded ones are never used unchecked.
  EXPECT_NE(r->log.find("no signed list"), std::string::npos);
  auto dump = Argv(calls[1]);
  ASSERT_EQ(dump.size(), 4u);
  EXPECT_EQ(dump[1], "-analyze_dump");
  EXPECT_EQ(dump[2], "D:\\Games\\雾川行 客户端");
  // The editions' repairs: product ids and seeds.
  auto mini = DoubleCalls(r->Bin("mini") / "ClientRepair.exe");
  ASSERT_EQ(mini.size(), 2u);
  if (Argv(mini[0]).size() > 1 && Argv(mini[0])[1] == "-analyze_dump") std::swap(mini[0], mini[1]);
  auto margv = Argv(mini[0]);
  EXPECT_NE(std::find(margv.begin(), margv.end(), "https://cdn.quill-marsh.example/wcxlite/clienti_lite_data.xml"),
            margv.end());
  EXPECT_NE(std::find(margv.begin(), margv.end(), "13"), margv.end());
}

TEST(GameModule, EditorFlowsAndTheirCleanUpStayInsideTheEditorFolder) {
  QM_REQUIRE_SUITE_RUN(r, TheRun());
  auto calls = DoubleCalls(r->Bin("Wcx Home") / "wcx_editor_patcher.exe");
  ASSERT_EQ(calls.size(), 1u);
  auto argv = Argv(calls[0]);
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()),
            (std::vector<std::string>{"editor", "-dlchannel", "yunfan", "-dlcdn", "ronghe x"}));
  fs::path home = r->drive / "Games/Wcx Home";
  EXPECT_FALSE(fs::exists(home / "program/bin/EditorData/old.txt"));
  EXPECT_TRUE(fs::exists(home / "program/bin/Release64/wcx_patcher.exe"));
  EXPECT_TRUE(fs::exists(r->drive / "Games/victim.txt"));
  EXPECT_TRUE(fs::exists(r->drive / "outside.txt"));
  // Unpacked into the home by the unpacker the installation ships.
  std::ifstream data(home / "mapeditor/MapEditor.dat");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(data), {}), "editor data");
  EXPECT_TRUE(fs::exists(home / "program/bin/EditorData/fresh.txt"));
}

}  // namespace
