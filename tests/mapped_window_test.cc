// Inputs scanned through mapped windows: the same statistics and copy as the
// read path on the same bytes, wherever windows end; and an input cut short
// or appended to while a window of it is mapped gives what the read path
// gives for the bytes the run saw: no death by SIGBUS, no stray file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <linux/magic.h>
#include <optional>
#include <random>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <tuple>
#include <unistd.h>
#include <utility>

#include "app/convert_file.h"
#include "io/byte_stream.h"
#include "io/in_place.h"
#include "io/input.h"
#include "io/mapped_window.h"
#include "pass_check.h"
#include "pcx/pcx_header.h"
#include "scratch_file.h"
#include "test_support.h"

namespace vem {
namespace {

using test::Bytes;

// Three pages where pages are 4 KiB: small enough that a test file spans
// many windows; the first block is the header.
constexpr std::size_t kWindow = 3 * 4096;
constexpr std::size_t kFirstBlock = 128;
constexpr std::size_t kWindowEnd1 = kFirstBlock + kWindow;  // where the first window ends

Bytes literals(std::size_t count) {
  Bytes b(count);
  for (std::size_t i = 0; i < count; ++i) b[i] = static_cast<std::uint8_t>(i * 7 % 0xC0);
  return b;
}

// 600 x 500 literals over many windows, then the palette.
Bytes longImage() {
  return test::concat({test::makeHeader(0, 0, 599, 499, 600, 500),
                       literals(300000),
                       {0x0C},
                       test::repeat(0x22, 768)});
}

// An image that ends inside the first window, then a trailer over three more.
Bytes shortImage() {
  return test::concat(
      {test::makeHeader(0, 0, 79, 49, 80, 50), literals(4000), {0x0C}, literals(3 * kWindow)});
}

Bytes prefix(const Bytes& bytes, std::size_t size) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
}

Bytes photoLike(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b;
  while (b.size() < size) {
    if (rng() % 4 == 0) {
      b.push_back(static_cast<std::uint8_t>(0xC0 + rng() % 64));
      b.push_back(static_cast<std::uint8_t>(rng()));
    } else {
      b.push_back(static_cast<std::uint8_t>(rng() % 0xC0));
    }
  }
  b.resize(size);
  return b;
}

struct AgreeCase {
  const char* name;
  Bytes (*bytes)();
};

void PrintTo(const AgreeCase& c, std::ostream* os) { *os << c.name; }

// How the windows are chosen: forced each way, and by their cost as vem
// chooses.
constexpr WindowChoice kChoices[] = {WindowChoice::AlwaysMapped, WindowChoice::AlwaysRead,
                                     WindowChoice::Alternating, WindowChoice::ByCost};

const char* choiceName(WindowChoice c) {
  switch (c) {
    case WindowChoice::AlwaysMapped: return "always_mapped";
    case WindowChoice::AlwaysRead: return "always_read";
    case WindowChoice::Alternating: return "alternating";
    case WindowChoice::ByCost: return "by_cost";
  }
  return "?";
}

class MappedAgrees : public testing::TestWithParam<AgreeCase> {};

TEST_P(MappedAgrees, WithTheReadPath) {
  const Bytes data = GetParam().bytes();
  for (WindowChoice choice : kChoices) {
    SCOPED_TRACE(choiceName(choice));
    EXPECT_EQ(test::filePassProblem(data.data(), data.size(), kFirstBlock, kWindow, choice), "");
    // Windows of a few bytes, not on any page boundary.
    EXPECT_EQ(test::filePassProblem(data.data(), data.size(), kFirstBlock + 3, 1000, choice), "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MappedAgrees,
    testing::Values(
        AgreeCase{"size_not_a_multiple_of_the_window",
                  [] {
                    return test::concat({test::makeHeader(0, 0, 599, 499, 600, 500),
                                         photoLike(5 * kWindow + 1234, 1),
                                         {0x0C},
                                         test::repeat(0x33, 768)});
                  }},
        AgreeCase{"run_byte_last_in_a_window",
                  [] {
                    Bytes b = longImage();
                    for (std::size_t end : {kWindowEnd1, kWindowEnd1 + kWindow}) {
                      b[end - 1] = 0xC5;  // its value byte starts the next window
                      b[end] = 0xFE;
                    }
                    return b;
                  }},
        AgreeCase{"scan_ends_on_a_window_edge",
                  [] {
                    // 2 windows of literals for an image one pixel smaller:
                    // the last literal, the last byte of window 2, ends it.
                    Bytes b = test::concat({test::makeHeader(0, 0, 0, 0, 1, 2 * kWindow - 1),
                                            literals(2 * kWindow), test::repeat(0x44, 800)});
                    return b;
                  }},
        AgreeCase{"trailer_copied_after_windows", [] { return shortImage(); }},
        AgreeCase{"ends_inside_the_image_data", [] { return prefix(longImage(), 7 * kWindow); }},
        AgreeCase{"smaller_than_a_window", [] { return prefix(shortImage(), 5000); }}),
    test::caseName<AgreeCase>);

// Whether the file is mapped at all: windows only where they pay.
TEST(MappedInput, OnlyRegularFilesFromTheMinimumSizeAndIntoRegularOutputs) {
  test::ScratchDir dir;
  const Bytes data = longImage();
  test::writeFile(dir.file("in.pcx"), data);
  struct Choice {
    const char* output;  // nullptr: report mode
    std::int64_t minimum;
    bool mapped;
  };
  for (const Choice& c :
       {Choice{nullptr, 0, true}, Choice{nullptr, static_cast<std::int64_t>(data.size()), true},
        Choice{nullptr, static_cast<std::int64_t>(data.size()) + 1, false},
        Choice{"out.pcx", 0, true}, Choice{"/dev/null", 0, false}}) {
    SCOPED_TRACE(std::string(c.output != nullptr ? c.output : "report") + ", minimum " +
                 std::to_string(c.minimum));
    FileHandle file = openInput(dir.file("in.pcx"));
    ASSERT_NE(file, kNoFile);
    FileHandle outFile = kNoFile;
    if (c.output != nullptr) {
      const std::string path = c.output[0] == '/' ? c.output : dir.file(c.output);
      if (c.output[0] != '/') test::writeFile(path, {});
      outFile = openInPlace(path);
      ASSERT_NE(outFile, kNoFile);
    }
    InputStream in = inputFromFile(file, kFirstBlock);
    OutputStream out = outputToFile(outFile);
    mapInput(in, c.output != nullptr ? &out : nullptr, kWindow, c.minimum);
    ASSERT_TRUE(refillInput(in));  // the first block: always read
    EXPECT_EQ(in.window.bytes, nullptr);
    ASSERT_TRUE(refillInput(in));
    EXPECT_EQ(in.window.bytes != nullptr, c.mapped);
    EXPECT_EQ(in.data[0], data[kFirstBlock]);
    if (outFile != kNoFile) closeFile(outFile);
    closeFile(file);
  }
}

TEST(MappedInput, WindowsAreMappedOrReadAsTheirCostSaysAndStartOnMultiplesOfTheirSize) {
  // The cost of each mapped window is made what the table says (its minor
  // faults: 6 on 64 KiB is costly, fewer than none cheap whatever the test
  // itself faults); the rest are costly. Windows mapped (M) and read (R) as
  // they come, and where each starts: after the first, on multiples of the
  // window size, which read blocks never cross. (The choice itself:
  // tests/window_policy_test.cc.)
  constexpr std::size_t kBig = 64 * 1024;
  constexpr std::size_t kFirst = 5000;  // the first window ends early, on the boundary
  test::ScratchDir dir;
  test::writeFile(dir.file("in.pcx"), literals(211 * kBig));
  FileHandle file = openInput(dir.file("in.pcx"));
  ASSERT_NE(file, kNoFile);
  InputStream in = inputFromFile(file, kFirst);
  mapInput(in, nullptr, kBig, 0);
  const std::vector<bool> costly{true, true, false, false};
  std::string seen;
  std::size_t mapped = 0;
  ASSERT_TRUE(refillInput(in));  // the first block
  for (std::int64_t read = 0;;) {
    if (in.window.bytes != nullptr) {
      const bool cost = mapped < costly.size() ? costly[mapped] : true;
      ++mapped;
      in.policy.faultsAtMap = minorFaults() - (cost ? 6 : -1000);
    }
    if (!refillInput(in)) break;
    const auto at = static_cast<std::size_t>(in.blockStart);
    EXPECT_LE(at % kBig + in.len, kBig) << "the block at " << at << " crosses a window boundary";
    const bool decided = in.window.bytes != nullptr || in.policy.read != read;
    if (!decided) continue;
    read = in.policy.read;
    seen += in.window.bytes != nullptr ? 'M' : 'R';
    if (seen.size() > 1) {
      EXPECT_EQ(at % kBig, 0u) << "window " << seen.size() << " at " << at;
    }
  }
  closeFile(file);
  std::string want;
  for (auto [move, count] : {std::pair{'M', 1},
                             {'R', 4},
                             {'M', 1},
                             {'R', 8},
                             {'M', 3},
                             {'R', 4},
                             {'M', 1},
                             {'R', 8},
                             {'M', 1},
                             {'R', 16},
                             {'M', 1},
                             {'R', 32},
                             {'M', 1},
                             {'R', 64},
                             {'M', 1},
                             {'R', 64},
                             {'M', 1}})
    want.append(static_cast<std::size_t>(count), move);
  EXPECT_EQ(seen, want);
}

// The pass as runPass makes it, but with change() made to the file once the
// header has been read and the first window mapped: before it is scanned, or
// (afterScan) once the scan is over and before the trailer is copied.
template <class Change>
PassResult changedPass(const Bytes& data, bool converting, Change change, Bytes& copy,
                       std::size_t window = kWindow, bool afterScan = false,
                       WindowChoice choice = WindowChoice::AlwaysMapped,
                       std::size_t* readBefore = nullptr) {
  test::ScratchDir dir;
  const std::string path = dir.file("in.pcx");
  test::writeFile(path, data);
  test::writeFile(dir.file("out.pcx"), {});
  FileHandle file = openInput(path);
  FileHandle outFile = openInPlace(dir.file("out.pcx"));
  EXPECT_NE(file, kNoFile);
  EXPECT_NE(outFile, kNoFile);
  InputStream in = inputFromFile(file, kFirstBlock);
  OutputStream out = outputToFile(outFile);
  OutputStream* sink = converting ? &out : nullptr;
  mapInput(in, sink, window, 0);
  in.policy.choice = choice;

  PassResult r;
  PcxHeader header = readHeader(in);
  EXPECT_TRUE(refillInput(in));
  EXPECT_EQ(in.window.bytes != nullptr, choice != WindowChoice::AlwaysRead)
      << "not mapped: nothing is tested";
  // What the run holds before the change: a block read, unlike a window,
  // keeps its bytes.
  if (readBefore != nullptr)
    *readBefore = static_cast<std::size_t>(in.blockStart) +
                  (in.window.bytes == nullptr ? in.len : 0);
  if (!afterScan) change(path);
  if (converting) {
    normaliseHeader(header, test::discardingStream());
    writeHeader(header, out);
  }
  r.stats = scanImageData(in, sink, header);
  if (afterScan) change(path);
  if (!r.stats.endedEarly) r.stats.paletteBytes = copyTrailer(in, sink);
  r.readFailed = in.error != 0;
  EXPECT_TRUE(flushOutput(out));
  closeFile(outFile);
  closeFile(file);
  copy = test::readFile(dir.file("out.pcx")).value_or(Bytes{});
  return r;
}

PassResult memoryPass(const Bytes& data, bool converting, Bytes& copy) {
  InputStream in = inputFromMemory(data.data(), data.size());
  OutputStream out = outputToMemory(copy);
  PassResult r = runPass(in, converting ? &out : nullptr, test::discardingStream());
  flushOutput(out);
  return r;
}

struct CutCase {
  const char* name;
  Bytes (*bytes)();
  std::size_t cutTo;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class CutWhileMapped : public testing::TestWithParam<std::tuple<CutCase, WindowChoice>> {};

TEST_P(CutWhileMapped, GivesTheReadPathsResultForWhatIsLeft) {
  const CutCase& c = std::get<0>(GetParam());
  const WindowChoice choice = std::get<1>(GetParam());
  const Bytes data = c.bytes();
  for (bool converting : {false, true}) {
    SCOPED_TRACE(converting ? "convert" : "report");
    Bytes want;
    Bytes got;
    std::size_t readBefore = 0;
    const PassResult r = changedPass(
        data, converting,
        [&](const std::string& path) {
          ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.cutTo)), 0);
        },
        got, kWindow, false, choice, &readBefore);
    // The header, and a block read before the cut, are part of what the run saw.
    const PassResult expected =
        memoryPass(prefix(data, std::max(c.cutTo, readBefore)), converting, want);
    EXPECT_FALSE(r.readFailed);
    EXPECT_EQ(r.stats, expected.stats);
    EXPECT_EQ(r.stats.endedEarly, expected.stats.endedEarly);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the copy differs from the read path's";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CutWhileMapped,
    testing::Combine(
        testing::Values(
            // Faults in the first window, past the page of the cut.
            CutCase{"in_the_data_inside_the_window", longImage, kFirstBlock + 5000},
            // No fault: the rest of the window lies in the page of the cut, which
            // reads as zeros past it.
            CutCase{"in_the_last_page_of_the_window", longImage, kWindowEnd1 - 10},
            CutCase{"in_the_data_past_the_window", longImage, kWindowEnd1 + 2 * kWindow + 100},
            CutCase{"in_the_header", longImage, 64}, CutCase{"to_nothing", longImage, 0},
            CutCase{"where_the_scan_ends", shortImage, kFirstBlock + 4001},
            CutCase{"inside_the_trailer_in_the_window", shortImage, kFirstBlock + 4001 + 2000},
            CutCase{"inside_the_trailer_past_the_window", shortImage, kWindowEnd1 + 500}),
        testing::ValuesIn(kChoices)),
    [](const testing::TestParamInfo<std::tuple<CutCase, WindowChoice>>& p) {
      return std::string(std::get<0>(p.param).name) + "_" + choiceName(std::get<1>(p.param));
    });

// A window larger than the output's buffer is written straight from the
// mapping, and a write from pages that have gone fails (EFAULT) after
// writing some of them: the copy is cut back and written again.
TEST(CutWhileMapped, BeforeTheTrailerIsWrittenFromTheWindow) {
  constexpr std::size_t kBigWindow = 4 * kStreamBufferSize;
  const Bytes data = test::concat(
      {test::makeHeader(0, 0, 79, 49, 80, 50), literals(4000), {0x0C}, literals(kBigWindow)});
  const std::size_t cut = kFirstBlock + 4001 + 2 * kStreamBufferSize + 100;
  Bytes want;
  Bytes got;
  const PassResult expected = memoryPass(prefix(data, cut), true, want);
  const PassResult r = changedPass(
      data, true,
      [&](const std::string& path) {
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(cut)), 0);
      },
      got, kBigWindow, true);
  EXPECT_FALSE(r.readFailed);
  EXPECT_EQ(r.stats, expected.stats);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the copy differs from the read path's";
}

TEST(AppendedWhileMapped, IsReadOnPastTheMappedSize) {
  const Bytes data = longImage();
  const std::size_t first = kWindowEnd1 + kWindow / 2;  // the window holds all there is
  const Bytes start = prefix(data, first);
  for (auto [converting, choice] :
       {std::pair{false, WindowChoice::AlwaysMapped}, std::pair{true, WindowChoice::AlwaysMapped},
        std::pair{false, WindowChoice::AlwaysRead}, std::pair{true, WindowChoice::Alternating}}) {
    SCOPED_TRACE(std::string(converting ? "convert, " : "report, ") + choiceName(choice));
    Bytes want;
    Bytes got;
    const PassResult expected = memoryPass(data, converting, want);
    ASSERT_FALSE(expected.stats.endedEarly);
    const PassResult r = changedPass(
        start, converting,
        [&](const std::string& path) {
          const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
          ASSERT_GE(fd, 0);
          const std::size_t rest = data.size() - first;
          ASSERT_EQ(::write(fd, data.data() + first, rest), static_cast<ssize_t>(rest));
          ::close(fd);
        },
        got, kWindow, false, choice);
    EXPECT_EQ(r.stats, expected.stats);
    EXPECT_TRUE(got == want) << "the copy differs from the read path's";
  }
}

// An input of 50 bytes at the first read that then grows to the size from
// which windows are mapped, and is cut to nothing once the first window is
// mapped: the rest of the header is read, not taken from a window (outside
// the guard, a cut there would kill the run by SIGBUS), and the run gives
// what the read path gives for the 128 bytes it saw. Windows of 128 bytes, so
// that the header's second read ends where the header does and the scan's
// first block is a window.
TEST(HeaderGrownThenCut, IsReadAndTheRunEndsAsTheReadPathWould) {
  const Bytes grown = longImage();
  for (bool converting : {false, true}) {
    SCOPED_TRACE(converting ? "convert" : "report");
    test::ScratchDir dir;
    const std::string path = dir.file("in.pcx");
    test::writeFile(path, prefix(grown, 50));
    test::writeFile(dir.file("out.pcx"), {});
    FileHandle file = openInput(path);
    FileHandle outFile = openInPlace(dir.file("out.pcx"));
    ASSERT_NE(file, kNoFile);
    ASSERT_NE(outFile, kNoFile);
    InputStream in = inputFromFile(file);
    OutputStream out = outputToFile(outFile);
    OutputStream* sink = converting ? &out : nullptr;
    mapInput(in, sink, kFirstBlock, static_cast<std::int64_t>(grown.size()));
    ASSERT_TRUE(refillInput(in));
    ASSERT_EQ(in.len, 50u);
    test::writeFile(path, grown);

    PassResult r;
    PcxHeader header = readHeader(in);
    EXPECT_EQ(in.window.bytes, nullptr) << "the header came from a window";
    EXPECT_EQ(encodeHeader(header), encodeHeader(decodeHeader([&] {
                PcxHeaderBytes b;
                std::copy_n(grown.begin(), kPcxHeaderSize, b.begin());
                return b;
              }())));
    ASSERT_TRUE(refillInput(in));
    ASSERT_NE(in.window.bytes, nullptr) << "not mapped: nothing is tested";
    ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    if (converting) {
      normaliseHeader(header, test::discardingStream());
      writeHeader(header, out);
    }
    r.stats = scanImageData(in, sink, header);
    if (!r.stats.endedEarly) r.stats.paletteBytes = copyTrailer(in, sink);
    EXPECT_EQ(in.error, 0);
    EXPECT_TRUE(flushOutput(out));
    closeFile(outFile);
    closeFile(file);

    Bytes want;
    const PassResult expected = memoryPass(prefix(grown, kPcxHeaderSize), converting, want);
    EXPECT_EQ(r.stats, expected.stats);
    EXPECT_TRUE(test::readFile(dir.file("out.pcx")).value_or(Bytes{}) == want)
        << "the copy differs from the read path's";
  }
}

// The real binary held by the seam at a step of its run while the test
// changes the input, or looks at what the run has mapped; each compared with
// an undisturbed run on the same input.
class HeldRun : public testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::Seam::unavailable()) GTEST_SKIP() << *why;
  }

  // A step: once the run is held by rule, act(pid), then let it go.
  struct Step {
    int rule;
    std::function<void(int)> act;
  };

  // Runs vem in the scratch folder with seam, doing the steps in order; false
  // in held if one of them was never reached. The cost of a window, which
  // may decide that the next is read instead, is made unknown (its minor
  // faults, from getrusage), so that every window is mapped.
  test::RunResult runHeld(const std::vector<std::string>& args, test::Seam& seam,
                          const std::vector<Step>& steps, bool& held) {
    seam.failEvery("getrusage", ENOSYS);
    test::RunOptions options;
    options.cwd = dir_.path();
    options.seam = &seam;
    test::Child child = test::spawnVem(args, options);
    held = true;
    for (const Step& step : steps) {
      if (!(held = seam.waitHeld(step.rule, child))) break;
      step.act(child.pid);
      seam.release(step.rule);
    }
    return test::waitVem(child);
  }

  test::RunResult undisturbed(const std::vector<std::string>& args) {
    test::RunOptions options;
    options.cwd = dir_.path();
    return test::runVem(args, options);
  }

  test::ScratchDir dir_;
};

// Literals of a 4096 x 4096 image and its palette: more than the size from
// which inputs are mapped, over five windows.
Bytes mappedImage() {
  return test::concat({test::makeHeader(0, 0, 4095, 4095, 4096, 4096),
                       literals(4096 * 4096),
                       {0x0C},
                       test::repeat(0x22, 768)});
}

// The real binary held as it maps the second window, while the test cuts
// the input short (inside that window, past it, to nothing): the run ends
// as the read path does on what it saw (the header, the first block and
// window, and what is left), with the same statistics, message and status,
// and in convert mode the same copy; never by SIGBUS.
struct LiveCut {
  const char* name;
  bool converting;
  off_t cutTo;
};

void PrintTo(const LiveCut& c, std::ostream* os) { *os << c.name; }

class CutWhileRunning : public HeldRun, public testing::WithParamInterface<LiveCut> {};

TEST_P(CutWhileRunning, EndsInsideTheImageDataAndKeepsWhatItSaw) {
  const LiveCut& c = GetParam();
  constexpr off_t kSecondWindow = off_t{4} << 20;
  // Literals of 0 of an image larger than the file: it ends inside the image
  // data wherever it is cut.
  const Bytes data = test::concat({test::makeHeader(0, 0, 32766, 32766, 32767, 32767),
                                   Bytes((std::size_t{20} << 20) - 128)});
  const std::string path = dir_.file("big.pcx");
  std::vector<std::string> args{"big.pcx"};
  if (c.converting) args.push_back("out.pcx");
  test::writeFile(path, prefix(data, static_cast<std::size_t>(std::max(c.cutTo, kSecondWindow))));
  const test::RunResult expected = undisturbed(args);
  const auto expectedCopy = test::readFile(dir_.file("out.pcx"));
  std::filesystem::remove(dir_.file("out.pcx"));
  ASSERT_NE(expected.out.find("ends inside the image data"), std::string::npos) << expected.out;

  test::writeFile(path, data);
  test::Seam seam;
  const int mapped = seam.hold("mmap", 2, {"big.pcx"});
  bool held = false;
  const test::RunResult r = runHeld(
      args, seam, {{mapped, [&](int) { ASSERT_EQ(::truncate(path.c_str(), c.cutTo), 0); }}}, held);
  if (auto why = seam.notLoaded()) GTEST_SKIP() << *why;
  ASSERT_TRUE(held) << "never held: " << r.out;
  EXPECT_EQ(r.signal, 0) << "killed by signal " << r.signal;
  EXPECT_EQ(r.out, expected.out);
  EXPECT_EQ(r.exitStatus, expected.exitStatus);
  EXPECT_TRUE(test::readFile(dir_.file("out.pcx")) == expectedCopy) << "the copy differs";
  EXPECT_EQ(test::readFile(path), prefix(data, static_cast<std::size_t>(c.cutTo)));
  std::vector<std::string> names{"big.pcx"};
  if (c.converting) names.push_back("out.pcx");
  EXPECT_EQ(test::listing(dir_.path()), names) << "a stray file";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CutWhileRunning,
    testing::Values(LiveCut{"report_inside_the_window", false, (off_t{6} << 20) + 1000},
                    LiveCut{"report_past_the_window", false, (off_t{10} << 20) + 1000},
                    LiveCut{"report_to_nothing", false, 0},
                    LiveCut{"convert_inside_the_window", true, (off_t{6} << 20) + 1000},
                    LiveCut{"convert_past_the_window", true, (off_t{10} << 20) + 1000},
                    LiveCut{"convert_to_nothing", true, 0}),
    test::caseName<LiveCut>);

TEST_F(HeldRun, MapsOneWindowAtATime) {
  const std::string path = dir_.file("big.pcx");
  const Bytes data = mappedImage();
  test::writeFile(path, data);
  const test::RunResult expected = undisturbed({"big.pcx"});
  test::Seam seam;
  const int third = seam.hold("mmap", 3, {"big.pcx"});
  std::optional<int> windows;
  bool held = false;
  const test::RunResult r = runHeld(
      {"big.pcx"}, seam,
      {{third,
        [&](int pid) {
          const auto maps = test::readFile("/proc/" + std::to_string(pid) + "/maps");
          if (!maps) return;
          const std::string text(maps->begin(), maps->end());
          windows = 0;
          for (std::size_t at = 0; (at = text.find("/big.pcx\n", at)) != std::string::npos; ++at)
            ++*windows;
        }}},
      held);
  if (auto why = seam.notLoaded()) GTEST_SKIP() << *why;
  ASSERT_TRUE(held) << "never held at the third window: " << r.out;
  if (!windows) GTEST_SKIP() << "no /proc to show the run's mappings";
  EXPECT_LE(*windows, 1) << "windows behind the scan are still mapped";
  EXPECT_EQ(r.out, expected.out);
  EXPECT_EQ(r.exitStatus, expected.exitStatus);
  EXPECT_EQ(test::readFile(path), data);
}

TEST_F(HeldRun, AWindowCutAndRestoredBeforeItsSizeIsCheckedIsScannedAgain) {
  // Cut just before the second window is mapped, so that its first byte
  // faults; written again as it was before the run looks at the size, which
  // it then finds unchanged: the window is read instead.
  const std::string path = dir_.file("big.pcx");
  const Bytes data = mappedImage();
  test::writeFile(path, data);
  const test::RunResult expected = undisturbed({"big.pcx", "out.pcx"});
  ASSERT_EQ(test::readFile(dir_.file("out.pcx")), data);
  std::filesystem::remove(dir_.file("out.pcx"));
  constexpr off_t kCut = off_t{4} << 20;  // where the second window starts
  test::Seam seam;
  const int mapped = seam.hold("mmap", 2, {"big.pcx"});
  const int checked = seam.hold("fstat", 1, {"big.pcx"});
  bool held = false;
  const test::RunResult r = runHeld(
      {"big.pcx", "out.pcx"}, seam,
      {{mapped, [&](int) { ASSERT_EQ(::truncate(path.c_str(), kCut), 0); }},
       {checked,
        [&](int) {
          const int f = ::open(path.c_str(), O_WRONLY);
          ASSERT_GE(f, 0);
          const auto rest = data.size() - static_cast<std::size_t>(kCut);
          EXPECT_EQ(::pwrite(f, data.data() + kCut, rest, kCut), static_cast<ssize_t>(rest));
          ::close(f);
        }}},
      held);
  if (auto why = seam.notLoaded()) GTEST_SKIP() << *why;
  ASSERT_TRUE(held) << "never held: " << r.out;
  EXPECT_EQ(r.out, expected.out);
  EXPECT_EQ(r.exitStatus, expected.exitStatus);
  EXPECT_TRUE(test::readFile(dir_.file("out.pcx")) == data) << "the copy differs";
  EXPECT_EQ(test::readFile(path), data);
  EXPECT_EQ(test::listing(dir_.path()), (std::vector<std::string>{"big.pcx", "out.pcx"}));
}

TEST_F(HeldRun, ASigbusSentWhileAWindowIsScannedIsNotTakenForAFault) {
  // Held in a write from the third window (the run is inside the window's
  // scan) and sent SIGBUS by kill: not a fault of the window, so the run
  // ends by it as it would without the handler, and the old output stays.
  const std::string path = dir_.file("big.pcx");
  const Bytes data = mappedImage();
  test::writeFile(path, data);
  test::writeFile(dir_.file("out.pcx"), {0x01});
  test::Seam seam;
  const int written = seam.hold("write", 3);
  bool held = false;
  const test::RunResult r =
      runHeld({"big.pcx", "out.pcx"}, seam,
              {{written, [&](int pid) { EXPECT_EQ(::kill(pid, SIGBUS), 0); }}}, held);
  if (auto why = seam.notLoaded()) GTEST_SKIP() << *why;
  ASSERT_TRUE(held) << "never held: " << r.out;
  EXPECT_EQ(r.signal, SIGBUS) << "exit status " << r.exitStatus << ", printed:\n" << r.out;
  EXPECT_EQ(test::readFile(dir_.file("out.pcx")), Bytes{0x01});
  EXPECT_EQ(test::readFile(path), data);
}

TEST_F(HeldRun, ACopyOfAnInputCutWhileItRunsKeepsNoRoomBeyondItsEnd) {
  // A large copy is given room for all of the input when it starts; the
  // input cut to a third mid-run, the room beyond the shorter copy is freed.
  const std::string path = dir_.file("big.pcx");
  const Bytes data = mappedImage();
  constexpr std::size_t kKept = std::size_t{6} << 20;
  test::writeFile(path, Bytes(data.begin(), data.begin() + kKept));
  const test::RunResult expected = undisturbed({"big.pcx", "out.pcx"});
  const auto expectedCopy = test::readFile(dir_.file("out.pcx"));
  ASSERT_TRUE(expectedCopy && expectedCopy->size() == kKept) << expected.out;
  std::filesystem::remove(dir_.file("out.pcx"));
  struct statfs fs {};
  ASSERT_EQ(::statfs(dir_.path().c_str(), &fs), 0);
  if (VEM_LINUX_OUTPUTS == 0) GTEST_SKIP() << "room is set aside by the Linux outputs only";
  if (fs.f_type != EXT4_SUPER_MAGIC)
    GTEST_SKIP() << "the scratch folder is not on ext4, the file system where room is set aside";
  test::writeFile(path, data);
  test::Seam seam;
  const int mapped = seam.hold("mmap", 2, {"big.pcx"});  // the second window, from 4 MiB
  bool held = false;
  const test::RunResult r = runHeld(
      {"big.pcx", "out.pcx"}, seam,
      {{mapped, [&](int) { ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kKept)), 0); }}},
      held);
  if (auto why = seam.notLoaded()) GTEST_SKIP() << *why;
  ASSERT_TRUE(held) << "never held: " << r.out;
  EXPECT_EQ(r.out, expected.out);
  EXPECT_EQ(r.exitStatus, expected.exitStatus);
  EXPECT_TRUE(test::readFile(dir_.file("out.pcx")) == expectedCopy) << "the copy differs";
  struct stat st {};
  ASSERT_EQ(::stat(dir_.file("out.pcx").c_str(), &st), 0);
  EXPECT_LE(static_cast<std::int64_t>(st.st_blocks) * 512,
            static_cast<std::int64_t>(kKept + (1 << 20)))
      << "room set aside beyond the copy's end is still held";
  EXPECT_EQ(test::readFile(path), Bytes(data.begin(), data.begin() + kKept));
  EXPECT_EQ(test::listing(dir_.path()), (std::vector<std::string>{"big.pcx", "out.pcx"}));
}

TEST_F(HeldRun, ACopyWhoseRoomCannotBeSetAsideIsWrittenAllTheSame) {
  // The room refused (a full disk, a file system without it): the copy is
  // written as it would be without, and replaces the old output.
  struct statfs fs {};
  ASSERT_EQ(::statfs(dir_.path().c_str(), &fs), 0);
  if (VEM_LINUX_OUTPUTS == 0) GTEST_SKIP() << "room is set aside by the Linux outputs only";
  if (fs.f_type != EXT4_SUPER_MAGIC)
    GTEST_SKIP() << "the scratch folder is not on ext4, the file system where room is set aside";
  const std::string path = dir_.file("big.pcx");
  const Bytes data = mappedImage();
  test::writeFile(path, data);
  test::writeFile(dir_.file("out.pcx"), {0x01});
  const test::RunResult expected = undisturbed({"big.pcx", "out.pcx"});
  for (int error : {ENOSPC, EOPNOTSUPP}) {
    test::writeFile(dir_.file("out.pcx"), {0x01});
    test::Seam seam;
    const int refused = seam.fail("fallocate", 1, error);
    bool held = false;
    const test::RunResult r = runHeld({"big.pcx", "out.pcx"}, seam, {}, held);
    if (auto why = seam.notLoaded()) GTEST_SKIP() << *why;
    EXPECT_TRUE(seam.fired(refused)) << "no room asked for";
    EXPECT_EQ(r.out, expected.out) << error;
    EXPECT_EQ(r.exitStatus, expected.exitStatus);
    EXPECT_TRUE(test::readFile(dir_.file("out.pcx")) == data) << "the copy differs";
  }
  EXPECT_EQ(test::readFile(path), data);
  EXPECT_EQ(test::listing(dir_.path()), (std::vector<std::string>{"big.pcx", "out.pcx"}));
}

TEST_F(HeldRun, BytesAppendedBeforeTheRestIsMeasuredAreCounted) {
  // The image ends early; the rest is measured from the file's size, which
  // the run takes just before it is held (read path: a small input).
  const std::string path = dir_.file("in.pcx");
  const Bytes start = test::concat(
      {test::makeHeader(0, 0, 79, 49, 80, 50), literals(4000), {0x0C}, literals(1000000)});
  const Bytes appended = literals(5000);
  test::writeFile(path, test::concat({start, appended}));
  const test::RunResult expected = undisturbed({"in.pcx"});
  ASSERT_NE(expected.out.find("Pallette size:1005000\n"), std::string::npos) << expected.out;
  test::writeFile(path, start);
  test::Seam seam;
  const int measured = seam.hold("lseek", 1, {"in.pcx"});
  bool held = false;
  const test::RunResult r = runHeld({"in.pcx"}, seam,
                                    {{measured,
                                      [&](int) {
                                        const int f = ::open(path.c_str(), O_WRONLY | O_APPEND);
                                        ASSERT_GE(f, 0);
                                        EXPECT_EQ(::write(f, appended.data(), appended.size()),
                                                  static_cast<ssize_t>(appended.size()));
                                        ::close(f);
                                      }}},
                                    held);
  if (auto why = seam.notLoaded()) GTEST_SKIP() << *why;
  ASSERT_TRUE(held) << "never held: " << r.out;
  EXPECT_EQ(r.out, expected.out);
  EXPECT_EQ(r.exitStatus, expected.exitStatus);
  EXPECT_EQ(test::readFile(path), test::concat({start, appended}));
}

TEST_F(HeldRun, BytesCutBeforeTheRestIsMeasuredAreNotCounted) {
  // As above, the other way: cut between the size and the probes of its
  // end, the rest is what a read finds, not what the size said.
  const std::string path = dir_.file("in.pcx");
  const Bytes kept = test::concat(
      {test::makeHeader(0, 0, 79, 49, 80, 50), literals(4000), {0x0C}, literals(1000000)});
  test::writeFile(path, kept);
  const test::RunResult expected = undisturbed({"in.pcx"});
  ASSERT_NE(expected.out.find("Pallette size:1000000\n"), std::string::npos) << expected.out;
  test::writeFile(path, test::concat({kept, literals(5000)}));
  test::Seam seam;
  const int measured = seam.hold("lseek", 1, {"in.pcx"});
  bool held = false;
  const test::RunResult r = runHeld(
      {"in.pcx"}, seam,
      {{measured,
        [&](int) { ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kept.size())), 0); }}},
      held);
  if (auto why = seam.notLoaded()) GTEST_SKIP() << *why;
  ASSERT_TRUE(held) << "never held: " << r.out;
  EXPECT_EQ(r.out, expected.out);
  EXPECT_EQ(r.exitStatus, expected.exitStatus);
  EXPECT_EQ(test::readFile(path), kept);
}

// A sparse input (a download in progress, say) on a small tmpfs that the
// test mounts: a fault on a mapped hole would allocate the hole there, and
// on a full tmpfs fail with SIGBUS, where a read gives zeros and allocates
// nothing. Literals of a 4096 x 4096 image, most of them a hole, and the
// palette.
class SparseOnTmpfs : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    mount_ = dir_.file("tmpfs");
    ASSERT_EQ(::mkdir(mount_.c_str(), 0700), 0);
    if (::mount("tmpfs", mount_.c_str(), "tmpfs", 0, "size=1m") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    mounted_ = true;
    data_ = test::concat({test::makeHeader(0, 0, 4095, 4095, 4096, 4096),
                          literals(64 * 1024),
                          Bytes((std::size_t{8} << 20) - 64 * 1024),
                          literals(4096),
                          Bytes((std::size_t{8} << 20) - 4096),
                          {0x0C},
                          test::repeat(0x22, 768)});
    input_ = mount_ + "/in.pcx";
    writeInput();
    ASSERT_LT(allocated(), static_cast<std::int64_t>(data_.size()) / 8) << "not sparse";
  }

  // Writes data_ as the input: only the pages that hold more than zeros.
  void writeInput() {
    std::filesystem::remove(input_);
    const int f = ::open(input_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(f, 0);
    for (std::size_t at = 0; at < data_.size(); at += 4096) {
      const std::size_t n = std::min<std::size_t>(4096, data_.size() - at);
      const std::uint8_t* page = data_.data() + at;
      if (std::all_of(page, page + n, [](std::uint8_t b) { return b == 0; })) continue;
      ASSERT_EQ(::pwrite(f, data_.data() + at, n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
    }
    ASSERT_EQ(::ftruncate(f, static_cast<off_t>(data_.size())), 0);
    ::close(f);
  }

  void TearDown() override {
    if (mounted_) {
      EXPECT_EQ(::umount2(mount_.c_str(), 0), 0) << std::strerror(errno);
    }
  }

  std::int64_t allocated() const {
    struct stat st {};
    return ::stat(input_.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_blocks) * 512 : -1;
  }

  // Takes every block the tmpfs has left.
  void fill() const {
    const int f = ::open((mount_ + "/fill").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(f, 0);
    const Bytes page(4096, 0x55);
    while (::write(f, page.data(), page.size()) > 0) {
    }
    ::close(f);
    struct statfs fs {};
    ASSERT_EQ(::statfs(mount_.c_str(), &fs), 0);
    ASSERT_EQ(fs.f_bavail, 0u) << "the tmpfs still has room";
  }

  // The read path's result on the same bytes, in memory: what vem prints,
  // and the copy.
  std::string expected(bool converting, Bytes& copy) const {
    return test::printed([&](std::FILE* report) {
      InputStream in = inputFromMemory(data_.data(), data_.size());
      OutputStream out = outputToMemory(copy);
      const PassResult r = runPass(in, converting ? &out : nullptr, report);
      flushOutput(out);
      EXPECT_FALSE(r.stats.endedEarly);
      reportStats(r.stats, report);
    });
  }

  // The pass over the input with every window forced mapped, into out.pcx
  // where converting; r and policy as the pass left them.
  void forcedMappedPass(bool converting, PassResult& r, WindowPolicy& policy) {
    test::writeFile(dir_.file("out.pcx"), {});
    FileHandle file = openInput(input_);
    FileHandle outFile = openInPlace(dir_.file("out.pcx"));
    ASSERT_NE(file, kNoFile);
    ASSERT_NE(outFile, kNoFile);
    InputStream in = inputFromFile(file, kFirstBlock);
    OutputStream out = outputToFile(outFile);
    OutputStream* sink = converting ? &out : nullptr;
    mapInput(in, sink, kWindow, 0);
    in.policy.choice = WindowChoice::AlwaysMapped;
    r = runPass(in, sink, test::discardingStream());
    EXPECT_TRUE(flushOutput(out));
    closeFile(outFile);
    closeFile(file);
    policy = in.policy;
  }

  test::ScratchDir dir_;
  std::string mount_;
  bool mounted_ = false;
  Bytes data_;
  std::string input_;
};

TEST_F(SparseOnTmpfs, IsReadAllocatingNothingAndGivesTheReadPathsResult) {
  for (bool full : {false, true}) {
    if (full) fill();
    for (bool converting : {false, true}) {
      SCOPED_TRACE(std::string(full ? "full tmpfs, " : "tmpfs, ") +
                   (converting ? "convert" : "report"));
      const std::int64_t before = allocated();
      Bytes copy;
      const std::string want = expected(converting, copy);
      std::vector<std::string> args{input_};
      if (converting) args.push_back(dir_.file("out.pcx"));  // off the tmpfs, which may be full
      const test::RunResult r = test::runVem(args);
      EXPECT_EQ(r.signal, 0);
      EXPECT_EQ(r.out, want);
      EXPECT_EQ(r.exitStatus, 1);
      EXPECT_EQ(allocated(), before) << "the report allocated the input's holes";
      if (converting) {
        EXPECT_TRUE(test::readFile(dir_.file("out.pcx")) == copy) << "the copy differs";
        std::filesystem::remove(dir_.file("out.pcx"));
      }
      EXPECT_TRUE(test::readFile(input_) == data_) << "the input changed";
    }
  }
}

// Mapped all the same (forced), on the full tmpfs: the first hole faults
// with the file as long as before, and that window and the rest are read.
TEST_F(SparseOnTmpfs, AWindowThatFaultsOverAHoleIsReadInstead) {
  fill();
  for (bool converting : {false, true}) {
    SCOPED_TRACE(converting ? "convert" : "report");
    const std::int64_t before = allocated();
    Bytes want;
    const PassResult expectedPass = memoryPass(data_, converting, want);
    PassResult r;
    WindowPolicy policy;
    ASSERT_NO_FATAL_FAILURE(forcedMappedPass(converting, r, policy));
    EXPECT_TRUE(policy.faulted) << "no window faulted: nothing is tested";
    EXPECT_GT(policy.mapped, 1);
    EXPECT_FALSE(r.readFailed);
    EXPECT_EQ(r.stats, expectedPass.stats);
    if (converting) {
      EXPECT_TRUE(test::readFile(dir_.file("out.pcx")) == want) << "the copy differs";
    }
    EXPECT_EQ(allocated(), before);
  }
  EXPECT_TRUE(test::readFile(input_) == data_) << "the input changed";
}

// The same where the window faults after the scan has ended inside it, in
// the trailer: read on from where the trailer's copy stood, not from the
// window's start. A small image, its data and the trailer's first bytes in
// the first page, the rest of the window a hole.
TEST_F(SparseOnTmpfs, AWindowThatFaultsInTheTrailerIsReadOnFromWhereItStood) {
  data_ = test::concat({test::makeHeader(0, 0, 999, 0, 1000, 1),
                        literals(4096 - 128),
                        Bytes(3 * 4096),
                        {0x0C},
                        test::repeat(0x22, 768)});
  writeInput();
  fill();
  Bytes want;
  const PassResult expectedPass = memoryPass(data_, true, want);
  PassResult r;
  WindowPolicy policy;
  ASSERT_NO_FATAL_FAILURE(forcedMappedPass(true, r, policy));
  EXPECT_TRUE(policy.faulted) << "no window faulted: nothing is tested";
  EXPECT_FALSE(r.readFailed);
  EXPECT_EQ(r.stats, expectedPass.stats);
  EXPECT_TRUE(test::readFile(dir_.file("out.pcx")) == want) << "the copy differs";
  EXPECT_TRUE(test::readFile(input_) == data_) << "the input changed";
}

}  // namespace
}  // namespace vem
