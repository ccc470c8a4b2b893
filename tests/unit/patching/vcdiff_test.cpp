/*
 * Tests the VCDIFF decoder against deltas made by the xdelta3 reference tool and against
 * hand-built windows from VcdWin. DecodeMem, DecodeStream and DecodeFiles reach the decoder three
 * ways: through a whole buffer, through a VcdInput fed in pieces, and through the file driver the
 * patch applier uses. Each returns the code, the error text and the output. The XdeltaDiff fixture
 * skips its tests when xdelta3 is missing; the other tests need no tools. Error texts are compared
 * exactly, so changing a decoder message means changing the matching case here.
 */
#include <gtest/gtest.h>

#include "patching/adler32.h"
#include "patching/vcdiff.h"
#include "test_util.h"

using namespace qmtest;

namespace {

// rc is 0 on success. out holds whatever the sink received, even after a failure, and OutputCap
// relies on that.
struct Decoded {
  int rc;
  std::string error;
  Bytes out;
};

// With no source the decoder gets a null source, so any copy from a source segment fails; max_out
// caps the total output.
Decoded DecodeMem(const Bytes& delta, const Bytes* source, uint64_t max_out = qm::patching::kVcdDefaultMaxOutput) {
  qm::patching::VcdMemorySource src(source ? source->data() : nullptr, source ? source->size() : 0);
  qm::patching::VcdMemorySink sink;
  qm::patching::VcdDecoder dec(source ? &src : nullptr, &sink);
  dec.set_max_output(max_out);
  int rc = dec.Decode(delta.data(), delta.size());
  return {rc, dec.error_text(), std::move(sink.out)};
}

// Hands the delta over in pieces of the given sizes (cycled).
class PieceInput : public qm::patching::VcdInput {
 public:
  PieceInput(const Bytes& data, std::vector<size_t> pieces) : data_(data), pieces_(std::move(pieces)) {}
  // Returns at most len, at most the next piece size in the cycle and at most what is left, and 0
  // at the end. pieces must not be empty, since its size is the modulus. Example: pieces {1, 7}
  // over 10 bytes give reads of 1, 7, 1, 1 and then 0.
  size_t Read(uint8_t* buf, size_t len) override {
    size_t n = std::min({len, pieces_[next_++ % pieces_.size()], data_.size() - pos_});
    if (n) memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  // A reference, so the delta must outlive the PieceInput.
  const Bytes& data_;
  std::vector<size_t> pieces_;
  size_t pos_ = 0, next_ = 0;
};

Decoded DecodeStream(const Bytes& delta, const Bytes* source, std::vector<size_t> pieces) {
  qm::patching::VcdMemorySource src(source ? source->data() : nullptr, source ? source->size() : 0);
  qm::patching::VcdMemorySink sink;
  qm::patching::VcdDecoder dec(source ? &src : nullptr, &sink);
  PieceInput in(delta, std::move(pieces));
  int rc = dec.Decode(&in);
  return {rc, dec.error_text(), std::move(sink.out)};
}

// Decodes through the file driver, as the patch applier does.
Decoded DecodeFiles(const TempDir& dir, const Bytes& delta, const std::string& source_path) {
  // -1 means no source file. The output file is created or truncated on every call and read back
  // after it is closed.
  int src = source_path.empty() ? -1 : open(source_path.c_str(), O_RDONLY);
  std::string out_path = dir / "decoded.out";
  int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string diag;
  int rc = qm::patching::DecodeDeltaToFile(delta.data(), delta.size(), src, out, &diag);
  close(out);
  if (src >= 0) close(src);
  return {rc, diag, ReadBytes(out_path)};
}

class XdeltaDiff : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp skips the whole test body, so these tests pass on machines without the
    // tool.
    if (!HaveTool("xdelta3")) GTEST_SKIP() << "xdelta3 not installed";
  }
  TempDir dir;
};

}  // namespace

TEST_F(XdeltaDiff, DecodesWhatTheReferenceEncoderMakes) {
  struct Case {
    const char* name;
    size_t src_size;  // 0: no source file
    std::vector<std::string> options;
    bool long_runs = false;  // the target takes long runs of the source
  };
  const Case cases[] = {
      {"with source", 300000, {}},
      {"no app header", 300000, {"-A="}},
      {"own app header", 300000, {"-A=quill//marsh/"}},
      {"no checksum", 300000, {"-n"}},
      {"no source", 0, {}},
      {"no source, no checksum, no header", 0, {"-A=", "-n"}},
      {"small windows", 700000, {"-W", "16384", "-B", "524288"}},
      {"small windows, level 0", 700000, {"-W", "16384", "-0"}},
      {"level 9", 300000, {"-9"}},
      {"tiny", 10, {}},
      {"long source runs", 600000, {"-W", "262144"}, true},
      {"long source runs, large window", 600000, {}, true},
  };
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes src = MakeData(c.src_size, seed++);
    // With no source, the target is fresh data, so the delta can only add bytes.
    Bytes target = c.src_size ? Mutate(src, seed++) : MakeData(250000, seed++);
    if (c.long_runs) {
      // Runs of whole source blocks and runs that start and end inside a
      // block, a run again that an earlier one read, with new bytes between.
      target.clear();
      Bytes fresh = MakeData(3000, seed++);
      // The first run covers blocks 2 to 6 and the fourth covers blocks 1 to 9, so the fourth
      // reads blocks the first one read. The third starts and ends inside a block, and the last
      // ends at 600000, the source's final byte.
      const std::pair<size_t, size_t> runs[] = {
          {16384 * 2, 16384 * 5}, {100, 70000}, {16384 * 20 + 5, 16384 * 3 - 10}, {16384, 16384 * 9}, {599000, 1000}};
      for (const auto& [at, len] : runs) {
        target.insert(target.end(), src.begin() + long(at), src.begin() + long(at + len));
        target.insert(target.end(), fresh.begin(), fresh.end());
      }
    }
    WriteFile(dir / "src", src);
    WriteFile(dir / "target", target);
    std::vector<std::string> argv = {"xdelta3", "-e", "-f", "-S", "none"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    // -s names the source only when the case has one; the target and the delta path come last.
    if (c.src_size) argv.insert(argv.end(), {"-s", dir / "src"});
    argv.insert(argv.end(), {dir / "target", dir / "delta"});
    ASSERT_EQ(RunTool(argv), 0);
    Bytes delta = ReadBytes(dir / "delta");

    // The file driver is checked first, and its output is also the one the reference decoder's is
    // compared with.
    Decoded d = DecodeFiles(dir, delta, c.src_size ? dir / "src" : "");
    ASSERT_EQ(d.rc, 0) << d.error;
    EXPECT_TRUE(d.out == target);
    // Read as a stream, in odd pieces and in 16 KiB pieces.
    for (const std::vector<size_t>& pieces : {std::vector<size_t>{1, 7, 3000, 2}, std::vector<size_t>{16384}}) {
      Decoded st = DecodeStream(delta, &src, pieces);
      ASSERT_EQ(st.rc, 0) << st.error;
      EXPECT_TRUE(st.out == target);
    }

    // The reference decoder agrees.
    std::vector<std::string> dargv = {"xdelta3", "-d", "-f"};
    if (c.src_size) dargv.insert(dargv.end(), {"-s", dir / "src"});
    dargv.insert(dargv.end(), {dir / "delta", dir / "ref.out"});
    ASSERT_EQ(RunTool(dargv), 0);
    EXPECT_TRUE(ReadBytes(dir / "ref.out") == d.out);
  }
}

// A source file that turns out shorter than its size when the decoder
// reads it fails the decode, whether a copy reads it by blocks or in a run.
TEST_F(XdeltaDiff, SourceShorterThanItsSizeFails) {
  Bytes src = MakeData(400000, 21);
  // The target is the source from its second block on, so the output must come from copies of the
  // source.
  Bytes target(src.begin() + 16384, src.end());
  WriteFile(dir / "src", src);
  WriteFile(dir / "target", target);
  ASSERT_EQ(RunTool({"xdelta3", "-e", "-f", "-S", "none", "-s", dir / "src", dir / "target", dir / "delta"}), 0);
  Bytes delta = ReadBytes(dir / "delta");
  // Each size is shorter than the 400000 bytes the encoder saw: empty, exactly three blocks, three
  // blocks plus 100, and near the end.
  for (size_t keep : {size_t{0}, size_t{16384 * 3}, size_t{16384 * 3 + 100}, size_t{399000}}) {
    SCOPED_TRACE(keep);
    WriteFile(dir / "src", src);
    int fd = open((dir / "src").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    qm::patching::VcdFileSource source(fd);
    ASSERT_TRUE(source.ok());
    // The file is cut only after the source object is made and reports ok(), so the decoder meets
    // the short file while reading it.
    ASSERT_EQ(ftruncate(fd, off_t(keep)), 0);
    qm::patching::VcdMemorySink sink;
    qm::patching::VcdDecoder dec(&source, &sink);
    EXPECT_EQ(dec.Decode(delta.data(), delta.size()), qm::patching::kVcdInvalidInput);
    EXPECT_EQ(dec.error_text(), "getblk returned short block");
    close(fd);
  }
}

TEST_F(XdeltaDiff, EmptyTargetAndEmptySource) {
  // d1 rebuilds 5000 bytes against an empty source. d2 uses those 5000 bytes as the source for an
  // empty target and must give empty output.
  WriteFile(dir / "empty", {});
  Bytes target = MakeData(5000, 7);
  WriteFile(dir / "target", target);
  ASSERT_EQ(RunTool({"xdelta3", "-e", "-f", "-S", "none", "-s", dir / "empty", dir / "target", dir / "d1"}), 0);
  Decoded d = DecodeFiles(dir, ReadBytes(dir / "d1"), dir / "empty");
  ASSERT_EQ(d.rc, 0) << d.error;
  EXPECT_TRUE(d.out == target);

  ASSERT_EQ(RunTool({"xdelta3", "-e", "-f", "-S", "none", "-s", dir / "target", dir / "empty", dir / "d2"}), 0);
  d = DecodeFiles(dir, ReadBytes(dir / "d2"), dir / "target");
  ASSERT_EQ(d.rc, 0) << d.error;
  EXPECT_TRUE(d.out.empty());
}

TEST_F(XdeltaDiff, TruncationIsNeverASilentShortSuccess) {
  Bytes src = MakeData(200000, 11);
  Bytes target = Mutate(src, 12);
  WriteFile(dir / "src", src);
  WriteFile(dir / "target", target);
  // -W 16384 makes target windows of 16384 bytes, which the prefix check below depends on.
  ASSERT_EQ(
      RunTool({"xdelta3", "-e", "-f", "-S", "none", "-W", "16384", "-s", dir / "src", dir / "target", dir / "delta"}),
      0);
  Bytes delta = ReadBytes(dir / "delta");
  ASSERT_GT(delta.size(), 100u);
  int successes = 0;
  // Every cut either fails or ends exactly at a window boundary, where the
  // output is a whole-window prefix of the target.
  size_t step = std::max<size_t>(1, delta.size() / 3000);
  for (size_t cut = 0; cut < delta.size(); cut += step) {
    Bytes part(delta.begin(), delta.begin() + long(cut));
    // Odd-numbered cuts go through the whole-buffer path, even ones through the stream in pieces
    // of 5000 and 1.
    Decoded d = (cut / step) % 2 ? DecodeMem(part, &src) : DecodeStream(part, &src, {5000, 1});
    if (d.rc == 0) {
      ++successes;
      ASSERT_LE(d.out.size(), target.size());
      EXPECT_TRUE(std::equal(d.out.begin(), d.out.end(), target.begin())) << cut;
      EXPECT_EQ(d.out.size() % 16384, 0u) << cut;
    }
  }
  // At this step few cuts land exactly on a window boundary, so many successes would mean cut
  // input was being accepted.
  EXPECT_LT(successes, 40);
}

TEST(Vcdiff, HandMadeDeltas) {
  const Bytes source = MakeData(40000, 3);
  Bytes hello = {'h', 'e', 'l', 'l', 'o'};

  // Overlapping copy inside the target repeats the pattern.
  VcdWin w;
  // tlen is 12. After "ab", a copy of 10 from address 0 overlaps its own output and yields "ab"
  // six times.
  w.Add({'a', 'b'}).Copy(10, 0);
  Decoded d = DecodeMem(Cat({VcdHeader(), w.Encode()}), nullptr);
  ASSERT_EQ(d.rc, 0) << d.error;
  EXPECT_EQ(std::string(d.out.begin(), d.out.end()), "abababababab");

  // Copies from the source across block boundaries, with HERE and NEAR modes.
  VcdWin s;
  s.ind = 1;
  s.sslen = 30000;
  s.sspos = 5000;
  // The segment starts at source 5000, so address 100 reads source 5100. HERE counts from sslen
  // plus the output so far, 30000 + 20000, so the encoded 31000 means address 19000. NEAR mode 2
  // uses the first near slot, which the first copy set to 100, so 7 means 107.
  s.Copy(20000, 100).Copy(9000, 30000 + 20000 - 19000, 1).Copy(5, 7, 2);
  d = DecodeMem(Cat({VcdHeader(), s.Encode()}), &source);
  ASSERT_EQ(d.rc, 0) << d.error;
  Bytes expect(source.begin() + 5100, source.begin() + 25100);
  expect.insert(expect.end(), source.begin() + 5000 + 19000, source.begin() + 5000 + 19000 + 9000);
  expect.insert(expect.end(), source.begin() + 5000 + 107, source.begin() + 5000 + 112);
  EXPECT_TRUE(d.out == expect);

  // A second window copies from the first through a VCD_TARGET segment.
  VcdWin w1;
  w1.Add({'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'});
  VcdWin w2;
  // The target segment is the 5 bytes of earlier output from position 6, that is "world", followed
  // by a run of three '!'.
  w2.ind = 2;
  w2.sslen = 5;
  w2.sspos = 6;
  w2.Copy(5, 0).RunOf('!', 3);
  d = DecodeMem(Cat({VcdHeader(), w1.Encode(), w2.Encode()}), nullptr);
  ASSERT_EQ(d.rc, 0) << d.error;
  EXPECT_EQ(std::string(d.out.begin(), d.out.end()), "hello worldworld!!!");

  // Checksum: right one passes, the same delta without the bit passes too.
  VcdWin c;
  c.Add(hello);
  // Bit 4 adds the Adler-32 of the window's output. Flipping one bit must fail with the mismatch
  // text, and clearing the bit drops the field, so the same window decodes again.
  c.ind = 4;
  c.checksum = Adler(hello);
  EXPECT_EQ(DecodeMem(Cat({VcdHeader(), c.Encode()}), nullptr).rc, 0);
  c.checksum ^= 1;
  d = DecodeMem(Cat({VcdHeader(), c.Encode()}), nullptr);
  EXPECT_NE(d.rc, 0);
  EXPECT_EQ(d.error, "target window checksum mismatch");
  c.ind = 0;
  EXPECT_EQ(DecodeMem(Cat({VcdHeader(), c.Encode()}), nullptr).rc, 0);

  // An application header is skipped.
  Bytes app;
  // The application header is its length followed by 3 bytes, announced by header bit 0x04.
  PutInt(app, 3);
  app.insert(app.end(), {'x', 'y', 'z'});
  VcdWin h;
  h.Add(hello);
  d = DecodeMem(Cat({VcdHeader(0x04, app), h.Encode()}), nullptr);
  ASSERT_EQ(d.rc, 0) << d.error;
  EXPECT_TRUE(d.out == hello);

  // Header only: an empty target.
  d = DecodeMem(VcdHeader(), nullptr);
  EXPECT_EQ(d.rc, 0);
  EXPECT_TRUE(d.out.empty());
}

TEST(Vcdiff, WindowSizeLimit) {
  VcdWin ok;
  // A run of exactly kVcdMaxWindow bytes decodes, and one byte more is refused.
  ok.RunOf(7, qm::patching::kVcdMaxWindow);
  Decoded d = DecodeMem(Cat({VcdHeader(), ok.Encode()}), nullptr);
  ASSERT_EQ(d.rc, 0) << d.error;
  EXPECT_EQ(d.out.size(), qm::patching::kVcdMaxWindow);
  VcdWin big;
  big.RunOf(7, qm::patching::kVcdMaxWindow + 1);
  d = DecodeMem(Cat({VcdHeader(), big.Encode()}), nullptr);
  EXPECT_EQ(d.rc, qm::patching::kVcdInvalidInput);
  EXPECT_EQ(d.error, "hard window size exceeded");
}

TEST(Vcdiff, WindowEncodingLimit) {
  // Sections declared larger than any real window needs are refused before
  // they are read.
  Bytes body;
  // The data section is declared one byte above kVcdMaxWindowEncoding, and the window's encoding
  // length covers it. Only the size check can reject it, before the section is read, on both the
  // memory and stream paths.
  PutInt(body, 10);  // target length
  body.push_back(0);
  PutInt(body, qm::patching::kVcdMaxWindowEncoding + 1);  // data section
  PutInt(body, 0);
  PutInt(body, 0);
  Bytes win = {0};
  PutInt(win, body.size() + qm::patching::kVcdMaxWindowEncoding + 1);
  Bytes delta = Cat({VcdHeader(), win, body});
  EXPECT_EQ(DecodeMem(delta, nullptr).error, "window encoding too large");
  EXPECT_EQ(DecodeStream(delta, nullptr, {100}).error, "window encoding too large");
}

TEST(Vcdiff, OutputCap) {
  VcdWin w;
  w.RunOf(1, 1000);
  // Two identical windows of 1000 bytes each. A cap of 1999 fails with kVcdLimit, and the sink
  // holds only the first window's 1000 bytes.
  Bytes delta = Cat({VcdHeader(), w.Encode(), w.Encode()});
  EXPECT_EQ(DecodeMem(delta, nullptr, 2000).rc, 0);
  Decoded d = DecodeMem(delta, nullptr, 1999);
  EXPECT_EQ(d.rc, qm::patching::kVcdLimit);
  EXPECT_EQ(d.out.size(), 1000u);
}

TEST(Vcdiff, DeltaOfExactlyTwoPieces) {
  // 32768 bytes: a whole number of input pieces.
  VcdWin w;
  w.Add(MakeData(100, 5));
  Bytes win = w.Encode();
  // The pad's length prefix grows with pad, so pads just below the goal are tried until the whole
  // delta is exactly 32768 bytes; if none fits, the test fails.
  for (size_t pad = 32768 - win.size() - 20; pad < 32768; ++pad) {
    Bytes app;
    PutInt(app, pad);
    app.resize(app.size() + pad, 'p');
    Bytes delta = Cat({VcdHeader(0x04, app), win});
    if (delta.size() != 32768) continue;
    Decoded d = DecodeMem(delta, nullptr);
    ASSERT_EQ(d.rc, 0) << d.error;
    EXPECT_TRUE(d.out == MakeData(100, 5));
    return;
  }
  FAIL() << "no padding gives 32768 bytes";
}

TEST(Vcdiff, ApplicationDefinedCodeTable) {
  // The table is sent as a delta against the default table's string form.
  Bytes table = qm::patching::VcdDefaultCodeTableString();
  table[0 * 256 + 200] = 1;  // opcode 200 becomes ADD of 3 bytes
  table[1 * 256 + 200] = 0;
  table[512 + 200] = 3;
  table[768 + 200] = 0;
  table[1024 + 200] = 0;
  table[1280 + 200] = 0;
  VcdWin tw;
  tw.ind = 1;
  tw.sslen = 1536;
  // The table delta's source is the default table string: it copies the first 200 bytes, then adds
  // the rest from index 200 on, change included.
  tw.Copy(200, 0).Add({table.begin() + 200, table.begin() + 1536});
  Bytes tdelta = Cat({VcdHeader(), tw.Encode()});
  // The code-table data is its length, the near and same cache sizes, and the table delta; header
  // bit 0x02 announces it.
  auto with_table = [&](const Bytes& td, uint8_t near, uint8_t same) {
    Bytes ct;
    PutInt(ct, td.size() + 2);
    ct.push_back(near);
    ct.push_back(same);
    ct.insert(ct.end(), td.begin(), td.end());
    return VcdHeader(0x02, ct);
  };
  VcdWin w;
  // The single opcode 200 is now a three-byte ADD that takes "xyz" from the data section, with no
  // size in the instruction section.
  w.inst = {200};
  w.data = {'x', 'y', 'z'};
  w.tlen = 3;
  Decoded d = DecodeMem(Cat({with_table(tdelta, 4, 3), w.Encode()}), nullptr);
  ASSERT_EQ(d.rc, 0) << d.error;
  EXPECT_EQ(std::string(d.out.begin(), d.out.end()), "xyz");

  // The default table's modes need near + same + 2 > 8.
  d = DecodeMem(Cat({with_table(tdelta, 1, 1), w.Encode()}), nullptr);
  EXPECT_EQ(d.error, "invalid code-table mode");
  // A table string of the wrong length.
  VcdWin shortw;
  shortw.ind = 1;
  shortw.sslen = 1536;
  shortw.Copy(1535, 0);
  // This delta yields 1535 bytes, one short of a full table.
  d = DecodeMem(Cat({with_table(Cat({VcdHeader(), shortw.Encode()}), 4, 3), w.Encode()}), nullptr);
  EXPECT_EQ(d.error, "corrupt code-table encoding");
  // Bad opcode and NOOP with a size.
  Bytes bad = qm::patching::VcdDefaultCodeTableString();
  // Index 5 is the first instruction type of opcode 5, and 4 is not a valid type.
  bad[5] = 4;
  VcdWin bw;
  bw.Add(bad);
  // Only the header is given, since the error comes while the table is read.
  d = DecodeMem(Cat({with_table(Cat({VcdHeader(), bw.Encode()}), 4, 3)}), nullptr);
  EXPECT_EQ(d.error, "invalid code-table opcode");
  bad = qm::patching::VcdDefaultCodeTableString();
  bad[768 + 5] = 2;  // second instruction of opcode 5 is a NOOP
  VcdWin bw2;
  bw2.Add(bad);
  d = DecodeMem(Cat({with_table(Cat({VcdHeader(), bw2.Encode()}), 4, 3)}), nullptr);
  EXPECT_EQ(d.error, "invalid code-table size");
}

TEST(Vcdiff, CorruptInputsFailCleanly) {
  const Bytes source = MakeData(20000, 9);
  // win encodes one VcdWin set up by f; one puts a plain header in front of it.
  auto win = [](auto&& f) {
    VcdWin w;
    f(w);
    return w.Encode();
  };
  auto one = [&](auto&& f) { return Cat({VcdHeader(), win(f)}); };
  struct Case {
    const char* name;
    Bytes delta;
    const char* error;
  };
  Bytes big_int = {0x90, 0x80, 0x80, 0x80, 0x80, 0x00};  // 2^32 * 4
  // A case whose error is nullptr only needs to fail with some nonempty text.
  std::vector<Case> cases = {
      {"empty", {}, "not a VCDIFF input"},
      {"bad magic", {0xD6, 0xC3, 0xC5, 0x00, 0x00}, "not a VCDIFF input"},
      {"version 1", {0xD6, 0xC3, 0xC4, 0x01, 0x00}, "VCDIFF input version > 0 is not supported"},
      {"header bits", VcdHeader(0x08), "unrecognized header indicator bits set"},
      {"DJW", VcdHeader(0x01, {1}), "unavailable secondary compressor: DJW Static Huffman"},
      {"FGK", VcdHeader(0x01, {16}), "unavailable secondary compressor: FGK Adaptive Huffman"},
      {"other compressor", VcdHeader(0x01, {2}), "unknown secondary compressor ID"},
      {"code table size", VcdHeader(0x02, {2, 4, 3}), "invalid code table size"},
      {"app header past end", VcdHeader(0x04, {50, 1, 2}), nullptr},
      {"window bits", Cat({VcdHeader(), {0x08}}), "unrecognized window indicator bits set"},
      {"header int overflow", Cat({VcdHeader(), {0x01}, big_int}), "overflow in decode_integer"},
      {"segment overflow",
       Cat({VcdHeader(), {0x01, 0x81, 0x00, 0x81, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}}),
       "decoder copy window overflows a file offset"},
      {"delta indicator 1", one([](VcdWin& w) {
         w.Add({1});
         // Delta indicator 1 and 8 trip two different checks with two different texts.
         w.del = 1;
       }),
       "invalid delta indicator bits set"},
      {"delta indicator 8", one([](VcdWin& w) {
         w.Add({1});
         w.del = 8;
       }),
       "unrecognized delta indicator bits set"},
      {"encoding length", one([](VcdWin& w) {
         w.Add({1, 2});
         // The declared length exceeds the body by one, so the window runs past the end of the
         // input.
         w.enc_len_adjust = 1;
       }),
       nullptr},
      {"encoding length short", one([](VcdWin& w) {
         w.Add({1, 2});
         w.enc_len_adjust = -1;
       }),
       "incorrect encoding length (redundent)"},
      {"data underflow", one([](VcdWin& w) {
         w.Add({1, 2, 3});
         // The data section holds 2 bytes, but the ADD needs 3.
         w.data.pop_back();
       }),
       "data underflow"},
      {"run without data", one([](VcdWin& w) {
         w.RunOf(1, 5);
         w.data.clear();
       }),
       "data underflow"},
      {"address too large", one([](VcdWin& w) {
         // With no source segment, address 2 at output position 2 points past everything decoded
         // so far.
         w.Add({1, 2}).Copy(2, 2);
       }),
       "address too large"},
      {"here address too large", one([](VcdWin& w) {
         // HERE mode subtracts 3 from the current position 2, which falls below zero.
         w.Add({1, 2}).Copy(2, 3, 1);
       }),
       "address too large"},
      {"same cache without byte", one([](VcdWin& w) {
         // With the default four near slots, mode 6 is the first SAME mode, which takes a byte
         // from the address section; clearing that section leaves none.
         w.Add({1, 2}).Copy(1, 0, 6);
         w.addr.clear();
       }),
       "address underflow"},
      {"instruction underflow", one([](VcdWin& w) {
         w.Add({1, 2});
         // tlen claims 5 bytes, but the instructions produce only 2.
         w.tlen = 5;
       }),
       "instruction underflow"},
      {"past the target length", one([](VcdWin& w) {
         w.Add({1, 2, 3});
         // The ADD of 3 bytes passes the declared length of 2.
         w.tlen = 2;
       }),
       "size too large"},
      {"extra data", one([](VcdWin& w) {
         w.Add({1, 2});
         w.data.push_back(9);
       }),
       "extra data section"},
      {"extra address", one([](VcdWin& w) {
         w.Add({1, 2});
         w.addr.push_back(0);
       }),
       "extra address section"},
      {"section int overflow", one([](VcdWin& w) {
         // The size integer in the instruction section is too large for the reader.
         w.inst = {1, 0x90, 0x80, 0x80, 0x80, 0x00};
         w.tlen = 1;
       }),
       "overflow in read_intger"},
      {"section int cut", one([](VcdWin& w) {
         // 0x81 announces a further byte that never comes.
         w.inst = {1, 0x81};
         w.tlen = 1;
       }),
       "end-of-input in read_integer"},
      {"source segment overrun", one([](VcdWin& w) {
         w.ind = 1;
         w.sslen = 100;
         // A copy of 50 from address 60 runs past the end of the 100-byte segment.
         w.Copy(50, 60);
       }),
       "size too large"},
      {"source too short", one([](VcdWin& w) {
         w.ind = 1;
         w.sslen = 100;
         // The segment spans 19950 to 20050, past the end of the 20000-byte source.
         w.sspos = 19950;
         w.Copy(60, 0);
       }),
       "source file too short"},
      {"target segment out of bounds", one([](VcdWin& w) {
         w.ind = 2;
         // A target segment in the first window has no earlier output to read.
         w.sslen = 1;
         w.Copy(1, 0);
       }),
       "VCD_TARGET window out of bounds"},
      {"checksum mismatch", one([](VcdWin& w) {
         w.Add({1, 2});
         w.ind = 4;
         w.checksum = 5;
       }),
       "target window checksum mismatch"},
      {"window cut in header", Cat({VcdHeader(), {0x00, 0x10}}), nullptr},
  };
  // A window whose sections run past the end of the input.
  Bytes whole = win([](VcdWin& w) { w.Add({1, 2, 3, 4, 5, 6}); });
  // Dropping two bytes leaves the sections shorter than their declared lengths.
  cases.push_back({"window cut in sections", Cat({VcdHeader(), Bytes(whole.begin(), whole.end() - 2)}), nullptr});
  // VCD_TARGET before the previous window.
  cases.push_back({"target before previous window",
                   Cat({VcdHeader(), win([](VcdWin& w) {
                          w.Add({1, 2, 3});
                        }),
                        win([](VcdWin& w) { w.Add({4}); }), win([](VcdWin& w) {
                          // The third window asks for output 0 and 1, but the previous window
                          // began at 3.
                          w.ind = 2;
                          w.sslen = 2;
                          w.sspos = 0;
                          w.Copy(1, 0);
                        })}),
                   "unsupported VCD_TARGET offset"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d = DecodeMem(c.delta, &source);
    EXPECT_NE(d.rc, 0);
    EXPECT_FALSE(d.error.empty());
    if (c.error) {
      EXPECT_EQ(d.error, c.error);
    }
  }
  // An add decoded against an empty source fails at the first source copy.
  VcdWin w;
  // A null source and an empty source both fail the first source copy with the same text.
  w.ind = 1;
  w.sslen = 1;
  w.Copy(1, 0);
  EXPECT_EQ(DecodeMem(Cat({VcdHeader(), w.Encode()}), nullptr).error, "source file too short");
  Bytes empty;
  EXPECT_EQ(DecodeMem(Cat({VcdHeader(), w.Encode()}), &empty).error, "source file too short");
}

TEST(Vcdiff, Adler32MatchesZlib) {
  Bytes data = MakeData(3 << 20, 99);
  Bytes ff(1 << 20, 0xff);  // largest sums: no lane may overflow
  // The lengths straddle 32- and 64-byte blocks, include zlib's 5552-byte reduction interval, and
  // go up to nearly all the data; offsets 1 and 5 misalign the start.
  for (size_t len : {size_t(0), size_t(1), size_t(31), size_t(32), size_t(63), size_t(64), size_t(65), size_t(1000),
                     size_t(5552), size_t(131072 + 17), size_t(1 << 20), size_t(3 << 20) - 5}) {
    for (size_t off : {size_t(0), size_t(1), size_t(5)}) {
      size_t n = std::min(len, data.size() - off);
      // The starting values are 1, a value with both halves at 65520 (the largest each half may
      // hold) and an arbitrary reduced value.
      for (uint32_t init : {1u, 0xfff0fff0u, 0x12345678u % 65521u}) {
        EXPECT_EQ(qm::patching::VcdAdler32(init, data.data() + off, n), uint32_t(adler32_z(init, data.data() + off, n)))
            << len << " " << off;
      }
    }
    size_t n = std::min(len, ff.size());
    EXPECT_EQ(qm::patching::VcdAdler32(1, ff.data(), n), uint32_t(adler32_z(1, ff.data(), n))) << len;
  }
}
