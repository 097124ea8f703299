/*
 * Checks the packet scan and the trailer copy on small hand-worked inputs, and the text of the
 * statistics. Each row runs through the reference scan and each available kernel, with and without
 * output, and all must give the same numbers. The scan comes first and copyTrailer takes up the
 * same streams where it stopped, so together they must account for every byte of the row.
 */
#include "pcx/pcx_scan.h"

#include <gtest/gtest.h>

#include <optional>

#include "test_support.h"

namespace vem {
namespace {

using test::Bytes;

PcxHeader headerSized(int hRes, int vRes) {
  PcxHeader h;
  h.hRes = static_cast<std::int16_t>(hRes);
  h.vRes = static_cast<std::int16_t>(vRes);
  return h;
}

// Every way the tool can scan: the reference (no kernel) and each kernel this
// machine has.
using Engine = std::optional<ScanKernel>;

// Pairs each engine with report and convert mode. Kernels this machine lacks are left out, so the
// rows still pass there with fewer combinations.
std::vector<std::pair<Engine, bool>> modes() {
  std::vector<Engine> engines{std::nullopt};
  for (ScanKernel k : kScanKernels)
    if (kernelAvailable(k)) engines.emplace_back(k);
  std::vector<std::pair<Engine, bool>> all;
  for (Engine e : engines)
    for (bool converting : {false, true}) all.emplace_back(e, converting);
  return all;
}

const char* engineName(Engine e) { return e ? kernelName(*e) : "reference"; }

ScanStats scanWith(Engine e, InputStream& in, OutputStream* out, const PcxHeader& h) {
  // Two 16-bit words always fit: the largest product, -32768 x -32768, is 1073741824, below the
  // 32-bit limit.
  std::int64_t size = std::int32_t{h.hRes} * std::int32_t{h.vRes};
  return e ? scanPackets(in, out, size, *e) : referenceScan(in, out, size);
}

// The expected numbers describe the state after the trailer is copied; dataBytes is also where the
// scan alone must stop.
struct ScanCase {
  const char* name;
  int hRes, vRes;
  Bytes data;  // everything after the header
  std::int64_t dataBytes, maxRun, imageSize, paletteBytes, pixels;
  bool endedEarly;
};

// Has to stay above kScanCases, which copies it: objects built at run time in one file are
// initialised in order of definition.
const Bytes kPalette = test::concat({Bytes{0x0C}, test::repeat(0x55, 768)});

// In the worked example C4 07 gives 4 pixels, 05 one, C0 09 none and C3 01 three: 8 in all. That
// does not exceed 4 x 2, so the marker 0x0C is taken as a literal, making 9 pixels from 8 bytes
// and leaving 768. A run byte with no value byte after it counts as a data byte, but adds no
// pixels and does not raise maxRun.
const ScanCase kScanCases[] = {
    {"worked example", 4, 2, test::concat({{0xC4, 0x07, 0x05, 0xC0, 0x09, 0xC3, 0x01}, kPalette}),
     8, 4, 8, 768, 9, false},
    {"run that overshoots is taken whole",
     4,
     2,
     {0xC5, 0x00, 0xC5, 0x00, 0xAA},
     4,
     5,
     8,
     1,
     10,
     false},
    {"zero-count runs before the first pixel",
     0,
     7,
     {0xC0, 0x01, 0xC0, 0xFF, 0x05, 0x06},
     5,
     0,
     0,
     1,
     1,
     false},
    {"negative size reads no packet", -1, 200, {0xC5, 0x00, 0x01}, 0, 0, -200, 3, 0, false},
    {"trailer counts 0xFF bytes", 1, 1, {0x01, 0x02, 0xFF, 0xFF, 0xFF}, 2, 0, 1, 3, 2, false},
    {"longest run count", 10, 10, {0xFF, 0x00, 0xFF, 0x00, 0xC1, 0x00}, 4, 63, 100, 2, 126, false},
    {"nothing after the last packet", 1, 1, {0x01, 0x02}, 2, 0, 1, 0, 2, false},
    {"value byte 0xFF is not the end", 1, 2, {0xC2, 0xFF, 0xC1, 0xFF}, 4, 2, 2, 0, 3, false},
    {"largest size", -32768, -32768, {0xFF, 0x07}, 2, 63, 1073741824, 0, 63, true},
    {"exact fit then end of input", 1, 2, {0x01, 0x02}, 2, 0, 2, 0, 2, true},
    {"ends after a run byte", 4, 2, {0xC3, 0x01, 0xC5}, 3, 3, 8, 0, 3, true},
    {"ends after a literal", 4, 2, {0xC3, 0x01, 0x05}, 3, 3, 8, 0, 4, true},
    {"no image data at all", 0, 0, {}, 0, 0, 0, 0, 0, true},
    // A span of exactly eight chunks, as a vector kernel takes them a block at
    // a time, whose last byte is a run byte with no value byte after it.
    {"block that ends the input on a run byte", 1000, 1,
     test::concat({test::repeat(0x01, 511), {0xFF}}), 512, 0, 1000, 0, 511, true},
};

// Short names for ctest and for failure messages.
void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class ScanTable : public testing::TestWithParam<ScanCase> {};

TEST_P(ScanTable, CountsAndCopiesEveryByte) {
  const ScanCase& c = GetParam();
  for (auto [engine, converting] : modes()) {
    SCOPED_TRACE(std::string(engineName(engine)) + (converting ? " convert" : " report"));
    InputStream in = inputFromMemory(c.data.data(), c.data.size());
    Bytes copied;
    OutputStream out = outputToMemory(copied);
    OutputStream* output = converting ? &out : nullptr;

    ScanStats s = scanWith(engine, in, output, headerSized(c.hRes, c.vRes));
    // Checked before copyTrailer, which moves the position on.
    EXPECT_EQ(inputPosition(in), c.dataBytes);
    // The scan leaves this count to copyTrailer. After an early end there is no trailer to copy.
    if (!s.endedEarly) s.paletteBytes = copyTrailer(in, output);
    ASSERT_TRUE(flushOutput(out));

    EXPECT_EQ(s.dataBytes, c.dataBytes);
    EXPECT_EQ(s.maxRun, c.maxRun);
    EXPECT_EQ(s.imageSize, c.imageSize);
    EXPECT_EQ(s.paletteBytes, c.paletteBytes);
    EXPECT_EQ(s.pixelsCounted, c.pixels);
    EXPECT_EQ(s.endedEarly, c.endedEarly);
    if (converting) {
      // The rows have no header, so the scanned bytes followed by the trailer must equal the whole
      // input.
      EXPECT_EQ(copied, c.data);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ScanTable, testing::ValuesIn(kScanCases), test::caseName<ScanCase>);

TEST(ReportStats, PrintsTheTwoLines) {
  ScanStats s;
  s.dataBytes = 8;
  s.maxRun = 4;
  s.imageSize = 8;
  s.paletteBytes = 768;
  // The text is compared byte for byte, and the samples test finds the statistics by the same
  // wording.
  EXPECT_EQ(test::printed([&](std::FILE* f) { reportStats(s, f); }),
            "Pcx File Stats\nByes in Image Data:8 Max Run:4 Image Size:8 Pallette size:768\n");
}

TEST(ReportStats, CountsPast32Bits) {
  ScanStats s;
  // 5'000'000'000 does not fit in 32 bits, and the palette count below is one more than a signed
  // 32-bit integer holds.
  s.dataBytes = 5'000'000'000;
  s.imageSize = -200;
  s.paletteBytes = 2'147'483'648;
  EXPECT_EQ(test::printed([&](std::FILE* f) { reportStats(s, f); }),
            "Pcx File Stats\nByes in Image Data:5000000000 Max Run:0 Image Size:-200 "
            "Pallette size:2147483648\n");
}

}  // namespace
}  // namespace vem
