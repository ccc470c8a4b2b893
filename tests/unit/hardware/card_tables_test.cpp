/*
 * Checks the vendor card tables: their built-in contents, the level words, the text dump and the
 * loader. Count tallies one vendor's rows by level, feature mix and tier. Dump and Load pass
 * DumpCardConfig and LoadCardConfig through in-memory streams, so a dump can be fed straight back
 * in. Loads replace the shared tables, so the fixture resets them after every test.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "hardware/card_tables.h"

using namespace qm::hardware;

namespace {

struct Counts {
  // Per-vendor tallies. levels is indexed by each row's level, so it holds the five levels 0 to 4.
  int rows, levels[5], rt_only, rt_mesh, rt_mesh_pt, tier2, tier3;
};

Counts Count(CardVendor v) {
  // Value-initialised, so every tally starts at zero.
  Counts c{};
  CardTableView t = CardTableOf(v);
  c.rows = t.count();
  for (int i = 0; i < t.count(); ++i) {
    const CardEntry& e = t[i];
    c.levels[e.level]++;
    // The three feature tallies never overlap: ray tracing alone, ray tracing with mesh shaders,
    // or both of those with path tracing.
    if (e.rayTracing && !e.meshShader && !e.pathTracing) c.rt_only++;
    if (e.rayTracing && e.meshShader && !e.pathTracing) c.rt_mesh++;
    if (e.rayTracing && e.meshShader && e.pathTracing) c.rt_mesh_pt++;
    if (e.tier == 2) c.tier2++;
    if (e.tier == 3) c.tier3++;
  }
  return c;
}

std::string Dump() {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  DumpCardConfig(f);
  // open_memstream only sets buf and len at a flush or close, so the stream must be closed before
  // they are read; the caller then owns buf and frees it.
  std::fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

void Load(const std::string& text) {
  // The stream is opened read-only, so the cast never leads to a write into the string.
  FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  LoadCardConfig(f);
  std::fclose(f);
}

class CardTables : public ::testing::Test {
 protected:
  // LoadRows replaces the tables, so they are reset here for the tests that expect the built-in
  // rows.
  void TearDown() override { ResetCardTables(); }
};

}  // namespace

TEST_F(CardTables, BuiltInCountsAndTellingRows) {
  Counts in = Count(CardVendor::Intel), ati = Count(CardVendor::Ati), nv = Count(CardVendor::Nvidia);
  // The level tallies add up to the row counts: 8 + 34 = 42, 427 + 109 + 15 + 6 = 557, and 158 +
  // 22 + 18 + 62 = 260.
  EXPECT_EQ(in.rows, 42);
  EXPECT_EQ(std::vector<int>(in.levels, in.levels + 5), (std::vector<int>{8, 0, 34, 0, 0}));
  EXPECT_EQ(in.rt_mesh, 32);
  EXPECT_EQ(ati.rows, 557);
  EXPECT_EQ(std::vector<int>(ati.levels, ati.levels + 5), (std::vector<int>{427, 0, 109, 15, 6}));
  EXPECT_EQ(ati.rt_only, 4);
  EXPECT_EQ(ati.rt_mesh, 3);
  EXPECT_EQ(ati.tier2, 13);
  EXPECT_EQ(ati.tier3, 1);
  EXPECT_EQ(nv.rows, 260);
  EXPECT_EQ(std::vector<int>(nv.levels, nv.levels + 5), (std::vector<int>{158, 0, 22, 18, 62}));
  EXPECT_EQ(nv.rt_mesh, 37);
  EXPECT_EQ(nv.rt_mesh_pt, 17);
  EXPECT_EQ(nv.tier2, 26);

  CardTableView i = CardTableOf(CardVendor::Intel), a = CardTableOf(CardVendor::Ati),
                n = CardTableOf(CardVendor::Nvidia);
  EXPECT_EQ(i[0].deviceId, 0x1926u);
  EXPECT_STREQ(i[0].name, "Iris Graphics 540");
  EXPECT_EQ(i[8].deviceId, 0x9A49u);
  EXPECT_EQ(i[9].deviceId, 0x4905u);
  EXPECT_STREQ(i[41].name, "Iris Xe DG2-56C1 Graphics");
  EXPECT_EQ(a[0].deviceId, 0x94C7u);
  EXPECT_STREQ(a[0].name, "ATIRadeonHD2350");
  EXPECT_EQ(a[556].deviceId, 0x73FFu);
  EXPECT_STREQ(a[556].name, "RX 6600 XT");
  EXPECT_EQ(a[550].deviceId, 0x743Fu);
  EXPECT_EQ(a[550].level, 3);
  EXPECT_EQ(a[FindCardRow(a, 0x6938)].tier, 2u);
  EXPECT_EQ(a[FindCardRow(a, 0x687F)].tier, 3u);
  EXPECT_EQ(n[0].deviceId, 0x1200u);
  EXPECT_EQ(n[258].deviceId, 0x2684u);
  EXPECT_EQ(n[259].deviceId, 0x2704u);
  EXPECT_STREQ(n[259].name, "NVIDIA GeForce RTX 4080");
  // Every NVIDIA row from the one for 0x1EB8 to the end must have both ray tracing and mesh
  // shaders.
  int first_rt = FindCardRow(n, 0x1EB8);
  for (int r = first_rt; r < n.count(); ++r) EXPECT_TRUE(n[r].rayTracing && n[r].meshShader) << r;
  EXPECT_FALSE(n[FindCardRow(n, 0x25A2)].pathTracing);
  EXPECT_TRUE(n[FindCardRow(n, 0x2203)].pathTracing);
  EXPECT_EQ(n[FindCardRow(n, 0x13D7)].tier, 2u);
  EXPECT_EQ(n[FindCardRow(n, 0x1D81)].tier, 2u);
  EXPECT_EQ(n[FindCardRow(n, 0x1C03)].level, 3);
}

TEST_F(CardTables, LevelWords) {
  struct {
    const char* word;
    int level;
  } cases[] = {{"low", 0},    {"middle", 1},  {"medium", 1}, {"high", 2},    {"hi", 0},
               {"higher", 3}, {"highest", 4}, {"", 0},       {"unknown", 0}, {"hxxxxx", 3}};
  for (auto& c : cases) EXPECT_EQ(LevelFromName(c.word), c.level) << c.word;
  EXPECT_STREQ(LevelName(4), "highest");
  // Out-of-range levels give an empty name rather than failing.
  EXPECT_STREQ(LevelName(5), "");
  EXPECT_STREQ(LevelName(-1), "");
}

TEST_F(CardTables, DumpShapeAndRoundTrip) {
  std::string dump = Dump();
  // The first line is the row total, 260 + 557 + 42 = 859.
  EXPECT_EQ(dump.substr(0, 4), "859\n");
  std::vector<std::string> lines;
  size_t p = 0, nl;
  while ((nl = dump.find('\n', p)) != std::string::npos) {
    lines.push_back(dump.substr(p, nl - p));
    p = nl + 1;
  }
  ASSERT_EQ(lines.size(), 860u);
  // Names are written with underscores for spaces, the id in decimal (0x2704 is 9988), and the
  // level as its word.
  EXPECT_EQ(lines[260], "NVIDIA 9988 highest NVIDIA_GeForce_RTX_4080 7");
  EXPECT_EQ(lines[261].substr(0, 4), "ATI ");
  EXPECT_EQ(lines[817].substr(0, 4), "ATI ");
  EXPECT_EQ(lines[818].substr(0, 6), "Intel ");
  Load(dump);
  // Loading a dump and dumping again gives the same text, and the underscores in names turn back
  // into spaces.
  EXPECT_EQ(Dump(), dump);
  CardTableView n = CardTableOf(CardVendor::Nvidia);
  EXPECT_STREQ(n[259].name, "NVIDIA GeForce RTX 4080");
}

TEST_F(CardTables, LoadRows) {
  // 29695 is 0x73FF in decimal. The last number is a flag value: 1 sets ray tracing alone here,
  // while 31 below sets all three features and tier 3.
  Load("1\nATI 29695 highest RX_6600_XT 1\n");
  CardTableView a = CardTableOf(CardVendor::Ati);
  ASSERT_EQ(a.count(), 1);
  EXPECT_EQ(a[0].deviceId, 0x73FFu);
  EXPECT_EQ(a[0].level, 4);
  EXPECT_STREQ(a[0].name, "RX 6600 XT");
  EXPECT_EQ(a[0].rayTracing, 1);
  EXPECT_EQ(a[0].meshShader, 0);
  EXPECT_EQ(CardTableOf(CardVendor::Nvidia).count(), 0);

  // Fields may be split by any whitespace, not only by newlines.
  Load("1 NVIDIA 1 low X 31");
  CardTableView n = CardTableOf(CardVendor::Nvidia);
  ASSERT_EQ(n.count(), 1);
  EXPECT_TRUE(n[0].rayTracing && n[0].meshShader && n[0].pathTracing);
  EXPECT_EQ(n[0].tier, 3u);

  // The row with an unknown vendor word is skipped. A load clears every vendor, not only the ones
  // it names.
  Load("2\nMatrox 1 low G200 0\nNVIDIA 7 high Card 0\n");
  EXPECT_EQ(CardTableOf(CardVendor::Intel).count(), 0);
  EXPECT_EQ(CardTableOf(CardVendor::Ati).count(), 0);
  ASSERT_EQ(CardTableOf(CardVendor::Nvidia).count(), 1);
  EXPECT_EQ(CardTableOf(CardVendor::Nvidia)[0].deviceId, 7u);

  // Later rows win on a look-up; a short file keeps what it had.
  Load("5\nIntel 5 low A 0\nIntel 5 highest B 0\nIntel 6 hi");
  CardTableView i = CardTableOf(CardVendor::Intel);
  ASSERT_EQ(i.count(), 2);
  EXPECT_EQ(FindCardRow(i, 5), 1);
  // The cut-off "Intel 6 hi" row is dropped, while both complete rows stay.
  EXPECT_EQ(FindCardRow(i, 6), -1);

  // Over-long words are cut, not spilled into the next field.
  Load("1\nIntel 9 " + std::string(100, 'h') + " " + std::string(400, 'n') + " 0\n");
  i = CardTableOf(CardVendor::Intel);
  ASSERT_EQ(i.count(), 1);
  // The 400-character name is held to 255 characters. The 100-character level word is not
  // recognised, so its level is 0.
  EXPECT_EQ(std::strlen(i[0].name), 255u);
  EXPECT_EQ(i[0].level, 0);

  // An empty file, a non-numeric count and a zero count all leave every table empty rather than
  // restoring the built-in rows.
  for (const char* text : {"", "x 1 2", "0\n"}) {
    Load(text);
    EXPECT_EQ(CardTableOf(CardVendor::Intel).count() + CardTableOf(CardVendor::Ati).count() +
                  CardTableOf(CardVendor::Nvidia).count(),
              0)
        << text;
  }
}
