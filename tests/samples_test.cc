// vem on real files from other encoders, in both modes, checked against what
// their headers and sizes say without vem's own code.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "test_support.h"

namespace vem {
namespace {

using test::Bytes;

struct Stats {
  long long data = 0, maxRun = 0, imageSize = 0, trailer = 0;
};

Stats parseStats(const std::string& out) {
  static const std::regex line(
      "Byes in Image Data:(\\d+) Max Run:(\\d+) Image Size:(-?\\d+) Pallette size:(\\d+)\n");
  std::smatch m;
  Stats s;
  if (std::regex_search(out, m, line)) {
    s = {std::stoll(m[1]), std::stoll(m[2]), std::stoll(m[3]), std::stoll(m[4])};
  } else {
    ADD_FAILURE() << "no statistics in:\n" << out;
  }
  return s;
}

int word(const Bytes& b, std::size_t at) { return test::le16(b, at); }

class Sample : public testing::TestWithParam<std::string> {};

TEST_P(Sample, BothModes) {
  const std::string path = GetParam();
  const Bytes original = *test::readFile(path);
  ASSERT_GE(original.size(), 128u);
  test::ScratchDir dir;
  test::RunOptions options;
  options.cwd = dir.path();

  // Report: every byte after the header is image data or trailer.
  test::RunResult report = test::runVem({path}, options);
  if (report.exitStatus == 1) {
    Stats s = parseStats(report.out);
    EXPECT_EQ(128 + s.data + s.trailer, static_cast<long long>(original.size()));
  }

  // Convert: the input with its window at 0,0 and its size in the resolution words.
  test::RunResult convert = test::runVem({path, "out.pcx"}, options);
  auto out = test::readFile(dir.file("out.pcx"));
  ASSERT_TRUE(out) << convert.out;
  ASSERT_EQ(out->size(), original.size());
  for (std::size_t i = 0; i < original.size(); ++i) {
    if (i < 4 || i >= 16) {
      ASSERT_EQ((*out)[i], original[i]) << "byte " << i;
    }
  }
  const int width = word(original, 8) - word(original, 4) + 1;
  const int height = word(original, 10) - word(original, 6) + 1;
  EXPECT_EQ(word(*out, 4), 0);
  EXPECT_EQ(word(*out, 6), 0);
  EXPECT_EQ(word(*out, 8), width - 1);
  EXPECT_EQ(word(*out, 10), height - 1);
  EXPECT_EQ(word(*out, 12), width);
  EXPECT_EQ(word(*out, 14), height);
  if (convert.exitStatus == 1) {
    Stats s = parseStats(convert.out);
    EXPECT_EQ(s.imageSize, static_cast<long long>(width) * height);
    EXPECT_EQ(128 + s.data + s.trailer, static_cast<long long>(original.size()));
  }

  // An 8-bit, one-plane image with a palette and no line padding holds
  // exactly width x height pixels: the scan takes the palette's marker as
  // one more packet, and the palette itself is the trailer.
  const bool palette8 = original[3] == 8 && original[65] == 1 && word(original, 66) == width &&
                        original.size() > 769 && original[original.size() - 769] == 0x0C;
  if (palette8) {
    test::RunResult again = test::runVem({"out.pcx"}, options);
    EXPECT_EQ(again.exitStatus, 1) << again.out;
    EXPECT_EQ(parseStats(again.out).trailer, 768);
  }
  // One whose lines are padded (bytes per line above the width) holds a
  // byte a line more than width x height: the scan stops before the end of
  // the data, whose last packets then count with the marker and the palette.
  const bool padded8 = original[3] == 8 && original[65] == 1 && word(original, 66) > width &&
                       original.size() > 769 && original[original.size() - 769] == 0x0C;
  if (padded8) {
    test::RunResult again = test::runVem({"out.pcx"}, options);
    EXPECT_EQ(again.exitStatus, 1) << again.out;
    EXPECT_GT(parseStats(again.out).trailer, 769);
  }
  EXPECT_EQ(test::readFile(path), original);
}

// What each sample gives in each mode, as the documents describe it: its
// status and the end of what it prints (the statistics, or where it ended).
struct Outcome {
  const char* sample;
  int reportStatus;
  const char* report;
  int convertStatus;
  const char* convert;
};

constexpr const char* kSameAsReport = nullptr;

const Outcome kOutcomes[] = {
    // Width and height in the resolution words: exact in both modes.
    {"bands-8bit", 1, "Image Size:768 Pallette size:768", 1, kSameAsReport},
    {"offset-window-netpbm", 1, "Image Size:1200 Pallette size:768", 1, kSameAsReport},
    // DPI in the words: on an image smaller than the DPI the data ends first;
    // on one larger the scan stops early and counts the rest as palette.
    {"palette8-pillow", 0, "ends inside the image data after 3950 pixels", 1,
     "Image Size:1200 Pallette size:768"},
    {"blocks640-pillow", 1, "Image Size:10000 Pallette size:15627", 1,
     "Image Size:307200 Pallette size:768"},
    // Smaller than the DPI, but the scan goes on into the palette, whose
    // bytes count as packets: here they make up the difference.
    {"gray90-pillow", 1, "Image Size:10000 Pallette size:62", 1,
     "Image Size:8100 Pallette size:768"},
    // An odd width: Pillow pads each line to an even count of bytes, one
    // byte more a line than pixels; netpbm does not.
    {"odd33-pillow", 0, "ends inside the image data after 1652 pixels", 1,
     "Image Size:561 Pallette size:774"},
    {"odd33-netpbm", 1, "Image Size:561 Pallette size:768", 1, kSameAsReport},
    {"blocks640-dpi300-imagemagick", 1, "Image Size:90000 Pallette size:11627", 1,
     "Image Size:307200 Pallette size:768"},
    // 0 in the words: an image size of 0.
    {"palette8-imagemagick", 1, "Image Size:0 Pallette size:1774", 1,
     "Image Size:1200 Pallette size:768"},
    // 24-bit: a byte a pixel, so a third of the data is scanned.
    {"truecolor24-netpbm", 1, "Image Size:1200 Pallette size:2014", 1, kSameAsReport},
    {"truecolor24-pillow", 0, "ends inside the image data after 3600 pixels", 1,
     "Image Size:1200 Pallette size:2014"},
    {"dpi300-imagemagick", 0, "ends inside the image data after 3600 pixels", 1,
     "Image Size:1200 Pallette size:2014"},
    // Fewer bits a pixel than 8 in all planes together: fewer bytes a line
    // than pixels, so the data ends first in both modes.
    {"mono1-netpbm", 0, "ends inside the image data after 150 pixels", 0, kSameAsReport},
    {"mono1-pillow", 0, "ends inside the image data after 180 pixels", 0, kSameAsReport},
    {"planes4-netpbm", 0, "ends inside the image data after 600 pixels", 0, kSameAsReport},
    // 2 and 4 bits in one plane: four and two pixels a byte.
    {"packed2-netpbm", 0, "ends inside the image data after 300 pixels", 0, kSameAsReport},
    {"packed4-netpbm", 0, "ends inside the image data after 600 pixels", 0, kSameAsReport},
};

TEST_P(Sample, GivesTheOutcomeTheDocumentsDescribe) {
  const std::string path = GetParam();
  const std::string stem = std::filesystem::path(path).stem().string();
  const Outcome* outcome = nullptr;
  for (const Outcome& o : kOutcomes)
    if (stem == o.sample) outcome = &o;
  ASSERT_NE(outcome, nullptr) << stem << " has no expected outcome";
  test::ScratchDir dir;
  test::RunOptions options;
  options.cwd = dir.path();
  const test::RunResult report = test::runVem({path}, options);
  const test::RunResult convert = test::runVem({path, "out.pcx"}, options);
  const std::string convertEnd = outcome->convert != nullptr ? outcome->convert : outcome->report;
  EXPECT_EQ(report.exitStatus, outcome->reportStatus) << report.out;
  EXPECT_TRUE(report.out.ends_with(std::string(outcome->report) + "\n")) << report.out;
  EXPECT_EQ(convert.exitStatus, outcome->convertStatus) << convert.out;
  EXPECT_TRUE(convert.out.ends_with(convertEnd + "\n")) << convert.out;
}

std::string sampleName(const testing::TestParamInfo<std::string>& param) {
  std::string n = std::filesystem::path(param.param).stem().string();
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Samples, Sample, testing::ValuesIn(test::samplePaths()), sampleName);

}  // namespace
}  // namespace vem
