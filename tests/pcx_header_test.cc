/*
 * Checks how a header is read, printed, normalised and written back. Each row of a table goes
 * through those four steps in one test, on one PcxHeader that normaliseHeader changes in place, so
 * the order of the steps matters. Two further tests cover what a table cannot: that random headers
 * survive decoding and encoding, and that reading stops right after the header.
 */
#include "pcx/pcx_header.h"

#include <gtest/gtest.h>

#include <random>

#include "test_support.h"

namespace vem {
namespace {

using test::Bytes;

// The six header words at bytes 4 to 15, in file order, held as int so that rows can give plain
// signed numbers.
struct Window {
  int xMin, yMin, xMax, yMax, hRes, vRes;
};

struct HeaderCase {
  const char* name;
  Bytes input;  // may be shorter than a header
  std::string firstLine;
  std::string secondLine;
  std::string conversion;  // the two lines normaliseHeader prints
  Window converted;        // the words it writes
};

// Works on its own copy of b, and at() throws if a row names an offset outside the header.
Bytes withBytes(Bytes b, std::initializer_list<std::pair<std::size_t, std::uint8_t>> changes) {
  for (auto [at, v] : changes) b.at(at) = v;
  return b;
}

// In the first row the corner 10,20 is subtracted from 329,219, giving 319,199, and the resolution
// becomes one more than each: 320 x 200. The arithmetic is 16-bit: in the row on subtraction,
// -32768 - 1 wraps to 32767, and adding 1 wraps back to -32768. Absent bytes read as 0xFF, so a
// wholly missing word is -1 and its resolution -1 + 1 = 0.
const HeaderCase kHeaderCases[] = {
    {"window moved to the origin",
     test::makeHeader(10, 20, 329, 219, 300, 300),
     "M:10 v:5 Enc:1 Bpp:8 Res:0 Cp:1 \n",
     "X:10 Y:20 W:329 H:219 Hr:300 Vr:300 Bpl:320 Pt:1\n",
     "Converted to :-\nX:0 Y:0 W:319 H:199 Hr:320 Vr:200\n",
     {0, 0, 319, 199, 320, 200}},
    {"window already at the origin",
     test::makeHeader(0, 0, 99, 49, 72, 72),
     "M:10 v:5 Enc:1 Bpp:8 Res:0 Cp:1 \n",
     "X:0 Y:0 W:99 H:49 Hr:72 Vr:72 Bpl:100 Pt:1\n",
     "Converted to :-\nX:0 Y:0 W:99 H:49 Hr:100 Vr:50\n",
     {0, 0, 99, 49, 100, 50}},
    {"negative corner left alone",
     test::makeHeader(-5, 3, 10, 13, 0, 0),
     "M:10 v:5 Enc:1 Bpp:8 Res:0 Cp:1 \n",
     "X:-5 Y:3 W:10 H:13 Hr:0 Vr:0 Bpl:16 Pt:1\n",
     "Converted to :-\nX:-5 Y:0 W:10 H:10 Hr:11 Vr:11\n",
     {-5, 0, 10, 10, 11, 11}},
    {"width wraps at 16 bits",
     test::makeHeader(0, -1, 32767, 32767, 1, 1),
     "M:10 v:5 Enc:1 Bpp:8 Res:0 Cp:1 \n",
     "X:0 Y:-1 W:32767 H:32767 Hr:1 Vr:1 Bpl:-32768 Pt:1\n",
     "Converted to :-\nX:0 Y:-1 W:32767 H:32767 Hr:-32768 Vr:-32768\n",
     {0, -1, 32767, 32767, -32768, -32768}},
    {"subtraction wraps at 16 bits",
     test::makeHeader(1, 2, -32768, 1, 5, 5),
     "M:10 v:5 Enc:1 Bpp:8 Res:0 Cp:1 \n",
     "X:1 Y:2 W:-32768 H:1 Hr:5 Vr:5 Bpl:-32768 Pt:1\n",
     "Converted to :-\nX:0 Y:0 W:32767 H:-1 Hr:-32768 Vr:0\n",
     {0, 0, 32767, -1, -32768, 0}},
    {"bytes print as signed",
     withBytes(test::makeHeader(0, 0, 0, 0, 0, 0),
               {{0, 0xFF}, {1, 0x80}, {3, 0x7F}, {64, 0xC0}, {65, 0xFE}}),
     "M:-1 v:-128 Enc:1 Bpp:127 Res:-64 Cp:-2 \n",
     "X:0 Y:0 W:0 H:0 Hr:0 Vr:0 Bpl:1 Pt:1\n",
     "Converted to :-\nX:0 Y:0 W:0 H:0 Hr:1 Vr:1\n",
     {0, 0, 0, 0, 1, 1}},
    {"short input padded with 0xFF",
     Bytes{10, 5, 1, 8},
     "M:10 v:5 Enc:1 Bpp:8 Res:-1 Cp:-1 \n",
     "X:-1 Y:-1 W:-1 H:-1 Hr:-1 Vr:-1 Bpl:-1 Pt:-1\n",
     "Converted to :-\nX:-1 Y:-1 W:-1 H:-1 Hr:0 Vr:0\n",
     {-1, -1, -1, -1, 0, 0}},
    {"empty input",
     Bytes{},
     "M:-1 v:-1 Enc:-1 Bpp:-1 Res:-1 Cp:-1 \n",
     "X:-1 Y:-1 W:-1 H:-1 Hr:-1 Vr:-1 Bpl:-1 Pt:-1\n",
     "Converted to :-\nX:-1 Y:-1 W:-1 H:-1 Hr:0 Vr:0\n",
     {-1, -1, -1, -1, 0, 0}},
    // Low byte 0x02 of xMin came in, its high byte is missing: 0xFF02 = -254.
    {"word cut in half",
     Bytes{1, 2, 3, 4, 0x02},
     "M:1 v:2 Enc:3 Bpp:4 Res:-1 Cp:-1 \n",
     "X:-254 Y:-1 W:-1 H:-1 Hr:-1 Vr:-1 Bpl:-1 Pt:-1\n",
     "Converted to :-\nX:-254 Y:-1 W:-1 H:-1 Hr:0 Vr:0\n",
     {-254, -1, -1, -1, 0, 0}},
};

// Short names for ctest and for failure messages.
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class HeaderTable : public testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderTable, ReportsNormalisesAndWrites) {
  const HeaderCase& c = GetParam();
  InputStream in = inputFromMemory(c.input.data(), c.input.size());
  PcxHeader h = readHeader(in);
  // Has to come before normaliseHeader, which overwrites the window and resolution words that
  // these two lines show.
  EXPECT_EQ(test::printed([&](std::FILE* f) { reportHeader(h, f); }), c.firstLine + c.secondLine);

  EXPECT_EQ(test::printed([&](std::FILE* f) { normaliseHeader(h, f); }), c.conversion);

  Bytes written;
  OutputStream out = outputToMemory(written);
  writeHeader(h, out);
  ASSERT_TRUE(flushOutput(out));

  const Window& w = c.converted;
  // The expected header is built from the input, not from h, so a change to any byte outside 4 to
  // 15 fails the comparison, as does wrong padding of a short input.
  Bytes want = c.input;
  want.resize(kPcxHeaderSize, 0xFF);
  test::setLe16(want, 4, w.xMin);
  test::setLe16(want, 6, w.yMin);
  test::setLe16(want, 8, w.xMax);
  test::setLe16(want, 10, w.yMax);
  test::setLe16(want, 12, w.hRes);
  test::setLe16(want, 14, w.vRes);
  EXPECT_EQ(written, want);
}

// Each row runs as a test of its own. GoogleTest requires the names generated by the last argument
// to be unique.
INSTANTIATE_TEST_SUITE_P(Cases, HeaderTable, testing::ValuesIn(kHeaderCases),
                         test::caseName<HeaderCase>);

// Random bytes also fill the parts of the header that no printed line shows, so a field dropped by
// either direction is caught. The fixed seed repeats the same 200 headers on each run.
TEST(PcxHeader, EveryByteSurvivesDecodeAndEncode) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    PcxHeaderBytes bytes;
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    ASSERT_EQ(encodeHeader(decodeHeader(bytes)), bytes);
  }
}

TEST(PcxHeader, ReadTakesExactly128Bytes) {
  // The marker is byte 129: a read that took too little would leave a header byte next, and one
  // that took too much would go past the marker.
  Bytes file = test::concat({test::makeHeader(0, 0, 1, 1, 2, 2), Bytes{0x42}});
  InputStream in = inputFromMemory(file.data(), file.size());
  readHeader(in);
  EXPECT_EQ(readByte(in), 0x42);
}

}  // namespace
}  // namespace vem
