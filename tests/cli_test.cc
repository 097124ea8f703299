// Runs the built vem in a scratch folder and checks exactly what it prints,
// its exit status, the files it leaves, and that its input is never changed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "test_support.h"

namespace vem {
namespace {

using test::Bytes;
using test::RunResult;

// Compared byte for byte with what vem prints, so spelling and spacing must match the program's.
const std::string kUsage = "Usage ; vem  InputFile  [OutpufFile]\n";
const std::string kSame = "vem error : InputFile and OutpufFile must be different\n";

// The worked example: window 2,3 to 5,4, so 4 by 2 pixels once normalised.
// Its resolution words hold 75 by 75 unless a test says otherwise.
Bytes workedExample(int hRes = 75, int vRes = 75) {
  // The packets give 4 pixels (C4 07), 1 (05), none (C0 09, a run of zero) and 3 (C3 01): 8 pixels
  // in 7 bytes. The scan ends only once the count passes the image size, so 0C, the ninth pixel,
  // is the eighth byte of image data. The 768 bytes after it are trailer.
  return test::concat({test::makeHeader(2, 3, 5, 4, hRes, vRes),
                       {0xC4, 0x07, 0x05, 0xC0, 0x09, 0xC3, 0x01, 0x0C},
                       test::repeat(0x33, 768)});
}

const std::string kWorkedHeader =
    "M:10 v:5 Enc:1 Bpp:8 Res:0 Cp:1 \n"
    "X:2 Y:3 W:5 H:4 Hr:75 Vr:75 Bpl:4 Pt:1\n";
// W and H are 5 - 2 and 4 - 3 once the window starts at 0,0; Hr and Vr are one more than each.
const std::string kWorkedConversion = "Converted to :-\nX:0 Y:0 W:3 H:1 Hr:4 Vr:2\n";
// Holds after a conversion, or for a report if the stored resolution is 4 by 2. The default 75 by
// 75 would make the reported image size 5625.
const std::string kWorkedStats =
    "Pcx File Stats\nByes in Image Data:8 Max Run:4 Image Size:8 Pallette size:768\n";

class Cli : public test::InFolder {
 protected:
  std::set<std::string> listing() const {
    const std::vector<std::string> names = test::listing(dir_.path());
    return {names.begin(), names.end()};
  }

  // The output must be the input with only bytes 4 to 15 rewritten.
  static void expectSameApartFromWindow(const Bytes& in, const Bytes& out) {
    // An input shorter than the 128-byte header comes out padded to that length. A failed ASSERT
    // leaves only this function, so the calling test carries on.
    ASSERT_EQ(out.size(), std::max<std::size_t>(in.size(), 128));
    Bytes a = in, b = out;
    // Header bytes the input lacks are expected as 0xFF. Padding first also keeps the fill up to
    // byte 16 in range for a 4-byte input.
    a.resize(b.size(), 0xFF);
    std::fill(a.begin() + 4, a.begin() + 16, 0);
    std::fill(b.begin() + 4, b.begin() + 16, 0);
    EXPECT_EQ(a, b);
  }
};

TEST_F(Cli, WrongArgumentCountPrintsUsage) {
  input("a", workedExample());
  const std::set<std::string> before = listing();
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"a", "b", "c"}}) {
    RunResult r = run(args);
    EXPECT_EQ(r.out, kUsage);
    // Throughout these tests status 0 means a refused or failed run and 1 a completed one, the
    // reverse of the shell convention.
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(listing(), before);
}

TEST_F(Cli, SameNameTwiceIsRefused) {
  input("in.pcx", workedExample());
  RunResult r = run({"in.pcx", "in.pcx"});
  EXPECT_EQ(r.out, kSame);
  EXPECT_EQ(r.exitStatus, 0);
}

TEST_F(Cli, EmptyInputNameAloneIsRefused) {
  // An output name of "" counts as none in the report test below, so an empty input name on its
  // own is equal to the output name.
  RunResult r = run({""});
  EXPECT_EQ(r.out, kSame);
  EXPECT_EQ(r.exitStatus, 0);
}

TEST_F(Cli, SameFileUnderAnotherNameIsRefused) {
  const std::string in = input("in.pcx", workedExample());
  std::filesystem::create_hard_link(in, dir_.file("hard.pcx"));
  const std::set<std::string> before = listing();
  // A relative path, a hard link and the path input() returned all reach one file, so comparing
  // the names as text would not be enough.
  for (const std::string& other : {std::string("./in.pcx"), std::string("hard.pcx"), in}) {
    SCOPED_TRACE(other);
    RunResult r = run({"in.pcx", other});
    EXPECT_EQ(r.out, kSame);
    EXPECT_EQ(r.exitStatus, 0);
  }
  RunResult reversed = run({"hard.pcx", "in.pcx"});
  EXPECT_EQ(reversed.out, kSame);
  EXPECT_EQ(listing(), before);
}

TEST_F(Cli, SameFileThroughASymlinkIsRefused) {
  input("in.pcx", workedExample());
  std::error_code error;
  std::filesystem::create_symlink("in.pcx", dir_.file("soft.pcx"), error);
  // wine reports success and makes nothing.
  if (error || !test::exists(dir_.file("soft.pcx"))) GTEST_SKIP() << "no symbolic links here";
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"in.pcx", "soft.pcx"}, {"soft.pcx", "in.pcx"}}) {
    RunResult r = run(args);
    EXPECT_EQ(r.out, kSame) << args[1];
    EXPECT_EQ(r.exitStatus, 0);
  }
}

// Where the file system tells case, names equal but for it are two files,
// however alike: both listed, the one replaced by the other's copy.
TEST_F(Cli, NamesEqualButForCaseAreTwoFilesWhereTheFileSystemTellsCase) {
  const Bytes bytes = workedExample();
  input("in.pcx", bytes);
  if (test::exists(dir_.file("IN.PCX"))) GTEST_SKIP() << "this file system does not tell case";
  test::writeFile(dir_.file("IN.PCX"), bytes);
  // One size and one modification time.
  std::filesystem::last_write_time(
      test::pathOf(dir_.file("IN.PCX")),
      std::filesystem::last_write_time(test::pathOf(dir_.file("in.pcx"))));
  RunResult r = run({"in.pcx", "IN.PCX"});
  EXPECT_EQ(r.exitStatus, 1) << r.out;
  EXPECT_EQ(r.out, kWorkedHeader + kWorkedConversion + kWorkedStats);
  const std::optional<Bytes> copy = test::readFile(dir_.file("IN.PCX"));
  ASSERT_TRUE(copy.has_value());
  expectSameApartFromWindow(bytes, *copy);
  EXPECT_NE(*copy, bytes);
  EXPECT_EQ(listing(), (std::set<std::string>{"IN.PCX", "in.pcx"}));
}

TEST_F(Cli, ReportModePrintsHeaderAndStatsAndWritesNothing) {
  input("in.pcx", workedExample(4, 2));
  const std::set<std::string> before = listing();
  for (const auto& args : std::vector<std::vector<std::string>>{{"in.pcx"}, {"in.pcx", ""}}) {
    RunResult r = run(args);
    EXPECT_EQ(r.out, "M:10 v:5 Enc:1 Bpp:8 Res:0 Cp:1 \nX:2 Y:3 W:5 H:4 Hr:4 Vr:2 Bpl:4 Pt:1\n" +
                         kWorkedStats);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(listing(), before);
}

TEST_F(Cli, ConvertWritesInputWithHeaderNormalised) {
  const Bytes original = workedExample();
  input("in.pcx", original);
  test::writeFile(dir_.file("out.pcx"), test::repeat(0x77, 5000));  // replaced, not merged

  RunResult r = run({"in.pcx", "out.pcx"});
  EXPECT_EQ(r.out, kWorkedHeader + kWorkedConversion + kWorkedStats);
  EXPECT_EQ(r.exitStatus, 1);

  auto out = test::readFile(dir_.file("out.pcx"));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 904u);
  expectSameApartFromWindow(original, *out);
  Bytes window(out->begin() + 4, out->begin() + 16);
  EXPECT_EQ(window, (Bytes{0, 0, 0, 0, 3, 0, 1, 0, 4, 0, 2, 0}));

  // The converted file reports the same statistics.
  inputs_.emplace_back(dir_.file("out.pcx"), *out);
  RunResult again = run({"out.pcx"});
  EXPECT_EQ(again.out, "M:10 v:5 Enc:1 Bpp:8 Res:0 Cp:1 \nX:0 Y:0 W:3 H:1 Hr:4 Vr:2 Bpl:4 Pt:1\n" +
                           kWorkedStats);
  EXPECT_EQ(again.exitStatus, 1);
}

TEST_F(Cli, ReportUsesStoredResolutionConvertUsesWindow) {
  // Window 0,0 to 9,9 (100 pixels) but resolution words 20 by 30 (600).
  input("in.pcx", test::concat({test::makeHeader(0, 0, 9, 9, 20, 30),
                                {0xFF, 0x01, 0xFF, 0x01},  // 126 pixels
                                test::repeat(0xFF, 14),    // 7 more runs of 63: 567
                                {0xE2, 0x01, 0x09}}));     // 34 more: 601
  // The count is 567 after 18 bytes and 601 after E2 01, so 20 bytes are image data and 09 is
  // trailer. In the FF stretch run and value bytes look alike; only their position tells them
  // apart.
  RunResult report = run({"in.pcx"});
  EXPECT_EQ(report.out,
            "M:10 v:5 Enc:1 Bpp:8 Res:0 Cp:1 \nX:0 Y:0 W:9 H:9 Hr:20 Vr:30 Bpl:10 Pt:1\n"
            "Pcx File Stats\nByes in Image Data:20 Max Run:63 Image Size:600 Pallette size:1\n");
  EXPECT_EQ(report.exitStatus, 1);

  // The image size is now 10 by 10. The first run gives 63 pixels and the second 126, which passes
  // 100 after 4 bytes, so the other 17 bytes count as trailer.
  RunResult convert = run({"in.pcx", "out.pcx"});
  EXPECT_EQ(convert.out,
            "M:10 v:5 Enc:1 Bpp:8 Res:0 Cp:1 \nX:0 Y:0 W:9 H:9 Hr:20 Vr:30 Bpl:10 Pt:1\n"
            "Converted to :-\nX:0 Y:0 W:9 H:9 Hr:10 Vr:10\n"
            "Pcx File Stats\nByes in Image Data:4 Max Run:63 Image Size:100 Pallette size:17\n");
  EXPECT_EQ(convert.exitStatus, 1);
}

TEST_F(Cli, DashLeadingNamesAreFiles) {
  const Bytes original = workedExample();
  input("-in.pcx", original);
  RunResult r = run({"-in.pcx", "-o"});
  EXPECT_EQ(r.out, kWorkedHeader + kWorkedConversion + kWorkedStats);
  EXPECT_EQ(r.exitStatus, 1);
  auto out = test::readFile(dir_.file("-o"));
  ASSERT_TRUE(out);
  expectSameApartFromWindow(original, *out);
}

TEST_F(Cli, MissingInputLeavesOutputAlone) {
  const Bytes kept = test::repeat(0x42, 10);
  input("existing.pcx", kept);
  // The input has to be opened before the output is touched: otherwise a mistyped input name would
  // empty existing.pcx or leave a new file behind.
  for (const char* out : {"existing.pcx", "new.pcx"}) {
    RunResult r = run({"missing.pcx", out});
    EXPECT_EQ(r.out, "vem error : Cannot open missing.pcx for Binary Input\n");
    EXPECT_EQ(r.exitStatus, 0);
  }
  EXPECT_FALSE(test::exists(dir_.file("new.pcx")));
}

TEST_F(Cli, DirectoryAsInputCannotBeOpened) {
  // Report mode finds it from its first read, convert mode before it opens
  // the output, whatever the output is: the input's message, and the output
  // as it was. (A FIFO output and one written in place: output_cases_test.cc.)
  std::filesystem::create_directory(dir_.file("folder"));
  std::filesystem::create_directory(dir_.file("other"));
  const Bytes old = test::repeat(0x5A, 300);
  input("existing.pcx", old);
  const std::set<std::string> before = listing();
  for (const std::string& output :
       {std::string(), std::string("out.pcx"), std::string("other"),
        std::string("no/such/folder/out.pcx"), std::string("existing.pcx")}) {
    SCOPED_TRACE(output.empty() ? "report" : output);
    std::vector<std::string> args{"folder"};
    if (!output.empty()) args.push_back(output);
    RunResult r = run(args);
    EXPECT_EQ(r.out, "vem error : Cannot open folder for Binary Input\n");
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(listing(), before);
  }
}

TEST_F(Cli, OutputThatCannotBeCreated) {
  input("in.pcx", workedExample());
  RunResult r = run({"in.pcx", "no/such/folder/out.pcx"});
  // This is the whole output: the output file is opened before any header line is printed.
  EXPECT_EQ(r.out, "vem error : Cannot open no/such/folder/out.pcx for binary Output\n");
  EXPECT_EQ(r.exitStatus, 0);
}

TEST_F(Cli, WriteErrorIsTheLastLine) {
  if (!test::systemFile("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
  input("in.pcx", workedExample());
  RunResult r = run({"in.pcx", "/dev/full"});
  // The statistics are missing on purpose: a failed write puts the error line in their place.
  EXPECT_EQ(r.out, kWorkedHeader + kWorkedConversion + "vem error : Cannot write /dev/full\n");
  EXPECT_EQ(r.exitStatus, 0);
  // Cleaning up after a failure must not remove an output that was there before the run.
  EXPECT_TRUE(test::exists("/dev/full"));
}

TEST_F(Cli, UnwritableStandardOutputFailsTheRun) {
  if (!test::systemFile("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
  input("in.pcx", workedExample());
  test::RunOptions options;
  options.stdoutPath = "/dev/full";
  RunResult r = run({"in.pcx"}, options);
  EXPECT_EQ(r.exitStatus, 0);
  // The message goes to standard error, as standard output is what failed, and the status is 0
  // although the report itself was fine.
  EXPECT_EQ(r.err, "vem: cannot write standard output\n");
}

TEST_F(Cli, ReadErrorFailsTheRun) {
  // Reading the first page of a process's own memory fails with EIO.
  if (!test::systemFile("/proc/self/mem")) GTEST_SKIP() << "no /proc on this system";
  RunResult r = run({"/proc/self/mem", "out.pcx"});
  // No header lines come first: a failed read is not treated like a short file, whose missing
  // fields are printed as -1.
  EXPECT_EQ(r.out, "vem error : Cannot read /proc/self/mem\n");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(listing(), std::set<std::string>{}) << "the new file was left behind";
}

TEST_F(Cli, InputEndingInsideImageData) {
  // Eight pixels promised, five delivered in three bytes, then a run byte
  // without its value, whose count is not a run met.
  const Bytes original = test::concat({test::makeHeader(0, 0, 3, 1, 4, 2), {0xC5, 0x01, 0xC7}});
  input("cut.pcx", original);
  const std::string header =
      "M:10 v:5 Enc:1 Bpp:8 Res:0 Cp:1 \nX:0 Y:0 W:3 H:1 Hr:4 Vr:2 Bpl:4 Pt:1\n";
  const std::string tail =
      "Pcx File Stats\nByes in Image Data:3 Max Run:5 Image Size:8 Pallette size:0\n"
      "vem error : cut.pcx ends inside the image data after 5 pixels\n";

  RunResult report = run({"cut.pcx"});
  EXPECT_EQ(report.out, header + tail);
  EXPECT_EQ(report.exitStatus, 0);

  RunResult convert = run({"cut.pcx", "out.pcx"});
  EXPECT_EQ(convert.out, header + "Converted to :-\nX:0 Y:0 W:3 H:1 Hr:4 Vr:2\n" + tail);
  EXPECT_EQ(convert.exitStatus, 0);
  auto out = test::readFile(dir_.file("out.pcx"));
  ASSERT_TRUE(out);  // kept: still the input with its header rewritten
  expectSameApartFromWindow(original, *out);
}

TEST_F(Cli, InputShorterThanItsHeader) {
  const Bytes original{10, 5, 1, 8};
  input("tiny.pcx", original);
  const std::string header =
      "M:10 v:5 Enc:1 Bpp:8 Res:-1 Cp:-1 \nX:-1 Y:-1 W:-1 H:-1 Hr:-1 Vr:-1 Bpl:-1 Pt:-1\n";

  // The missing words read as -1, so the image size is -1 times -1, which is 1, with no data to
  // fill it.
  RunResult report = run({"tiny.pcx"});
  EXPECT_EQ(report.out, header +
                            "Pcx File Stats\nByes in Image Data:0 Max Run:0 Image Size:1 "
                            "Pallette size:0\n"
                            "vem error : tiny.pcx ends inside the image data after 0 pixels\n");
  EXPECT_EQ(report.exitStatus, 0);

  // Converting leaves the negative window as it is and sets each resolution to -1 + 1 = 0. Even an
  // image size of 0 counts as cut short, since the scan needs more pixels than that to finish.
  RunResult convert = run({"tiny.pcx", "out.pcx"});
  EXPECT_EQ(convert.out, header + "Converted to :-\nX:-1 Y:-1 W:-1 H:-1 Hr:0 Vr:0\n" +
                             "Pcx File Stats\nByes in Image Data:0 Max Run:0 Image Size:0 "
                             "Pallette size:0\n"
                             "vem error : tiny.pcx ends inside the image data after 0 pixels\n");
  EXPECT_EQ(convert.exitStatus, 0);
  auto out = test::readFile(dir_.file("out.pcx"));
  ASSERT_TRUE(out);
  expectSameApartFromWindow(original, *out);
}

TEST_F(Cli, InputWhoseSizeIsNotItsLength) {
  // /proc files claim a size of 0 and cannot be copied by the kernel: the
  // trailer must still be read and copied in full. vem's own environment,
  // made to hold a header whose image size is negative, is such a file.
  if (!test::systemFile("/proc/self/environ")) GTEST_SKIP() << "no /proc on this system";
  std::string var = "V=";
  var.resize(300, 'x');
  const char window[] = "\x01\x01\x01\x01\x01\x81\x02\x02\xff\xff\x01\x01";
  var.replace(4, 12, window, 12);  // bytes 4 to 15: xMin 257 ... hRes -1, vRes 257
  test::RunOptions options;
  options.environment = std::vector<std::string>{var};
  Bytes environment(var.begin(), var.end());
  environment.push_back(0);

  RunResult report = run({"/proc/self/environ"}, options);
  EXPECT_EQ(report.exitStatus, 1) << report.out;
  EXPECT_NE(report.out.find("Image Size:-257 Pallette size:" +
                            std::to_string(environment.size() - 128) + "\n"),
            std::string::npos)
      << report.out;

  RunResult convert = run({"/proc/self/environ", "out.pcx"}, options);
  EXPECT_EQ(convert.exitStatus, 1) << convert.out;
  auto out = test::readFile(dir_.file("out.pcx"));
  ASSERT_TRUE(out);
  expectSameApartFromWindow(environment, *out);
}

// Inputs whose every byte after the header is trailer: a negative image size
// in both modes (converting, hRes becomes xMax + 1 = -1).
struct TrailerCase {
  const char* name;
  std::uint64_t trailerBytes;
  bool converting;
  bool sparse;  // a hole, costing no disk to read; else patterned bytes, checked in full
  bool large;   // writes gigabytes: only when VEM_LARGE_TESTS is set
};

// GoogleTest calls this to show a parameter in its messages; without it the struct would appear as
// raw bytes.
void PrintTo(const TrailerCase& c, std::ostream* os) { *os << c.name; }

class Trailer : public Cli, public testing::WithParamInterface<TrailerCase> {};

TEST_P(Trailer, IsCountedAndCopiedExactly) {
  const TrailerCase& c = GetParam();
  if (c.large && std::getenv("VEM_LARGE_TESTS") == nullptr)
    GTEST_SKIP() << "writes " << (c.trailerBytes >> 20) << " MiB: set VEM_LARGE_TESTS to run it";
  const Bytes header = test::makeHeader(0, 0, -2, 0, -1, 200);
  Bytes head = header;
  if (!c.sparse) {
    head.reserve(128 + c.trailerBytes);
    for (std::uint64_t i = 0; i < c.trailerBytes; ++i)
      head.push_back(static_cast<std::uint8_t>(i * 131 + i / 251));
  }
  const std::string path = input("big.pcx", head);
  const std::uintmax_t size = 128 + c.trailerBytes;
  if (c.sparse) {
    inputs_.clear();  // too large to hold; its size and head are checked instead
    std::filesystem::resize_file(test::pathOf(path), size);
  }

  RunResult r = run(c.converting ? std::vector<std::string>{"big.pcx", "out.pcx"}
                                 : std::vector<std::string>{"big.pcx"});
  EXPECT_EQ(r.out,
            "M:10 v:5 Enc:1 Bpp:8 Res:0 Cp:1 \nX:0 Y:0 W:-2 H:0 Hr:-1 Vr:200 Bpl:-1 Pt:1\n" +
                std::string(c.converting ? "Converted to :-\nX:0 Y:0 W:-2 H:0 Hr:-1 Vr:1\n" : "") +
                "Pcx File Stats\nByes in Image Data:0 Max Run:0 Image Size:" +
                (c.converting ? "-1" : "-200") +
                " Pallette size:" + std::to_string(c.trailerBytes) + "\n");
  EXPECT_EQ(r.exitStatus, 1);
  if (c.sparse) {
    EXPECT_EQ(std::filesystem::file_size(test::pathOf(path)), size);
    EXPECT_EQ(test::readFile(path, 4096), test::concat({header, Bytes(4096 - 128, 0)}));
  }
  if (!c.converting) return;
  const std::string out = dir_.file("out.pcx");
  if (c.sparse) {
    // Its header rewritten, at the start; then the hole's zeros, to the end.
    Bytes rewritten = header;
    test::setLe16(rewritten, 14, 1);
    EXPECT_EQ(std::filesystem::file_size(test::pathOf(out)), size);
    EXPECT_EQ(test::readFile(out, 4096), test::concat({rewritten, Bytes(4096 - 128, 0)}));
    std::filesystem::remove(test::pathOf(out));  // gigabytes of disk
  } else {
    auto copy = test::readFile(out);
    ASSERT_TRUE(copy);
    expectSameApartFromWindow(head, *copy);
  }
}

// The sizes would break a 32-bit count: 2^31 + 5 turns negative when signed, and 5 GiB cut to 32
// bits would be reported as 1 GiB.
const TrailerCase kTrailerCases[] = {
    {"report past 2 GiB", (std::uint64_t{1} << 31) + 5, false, true, false},
    {"report 5 GiB", std::uint64_t{5} << 30, false, true, false},
    // Well past what the stream first holds: the kernel's copy, where there
    // is one, takes the rest, after what the run has buffered.
    {"convert past the first block", (std::uint64_t{9} << 20) + 77, true, false, false},
    {"convert past 2 GiB", (std::uint64_t{1} << 31) + (std::uint64_t{1} << 20), true, true, true},
};

INSTANTIATE_TEST_SUITE_P(Sizes, Trailer, testing::ValuesIn(kTrailerCases),
                         test::caseName<TrailerCase>);

}  // namespace
}  // namespace vem
