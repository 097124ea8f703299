// vem on Windows: what a port gets wrong there and compiles cleanly (text-mode
// reads that stop at 0x1A, names of the input that a device and inode check
// would not catch, outputs that cannot be removed while open), and Windows'
// own forms of the output tests: Ctrl-C and Ctrl-Break, a rename that fails,
// a read-only file, NUL, names beyond ASCII, CR LF line ends.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "test_support.h"

namespace vem {
namespace {

using test::Bytes;
using test::RunResult;
using Names = std::vector<std::string>;

// How a console program ends when Ctrl-C, Ctrl-Break or a closed console
// ends it: never vem's success.
const int kInterrupted = static_cast<int>(STATUS_CONTROL_C_EXIT);

const Bytes kOld = test::repeat(0x5A, 3000);
const std::string kSame = "vem error : InputFile and OutpufFile must be different\n";

// A normal header (window at 0,0, resolution words its size), so that the
// copy is the input byte for byte.
Bytes image(std::uint8_t pixel, std::uint8_t palette) {
  return test::concat({test::makeHeader(0, 0, 599, 499, 600, 500), test::repeat(pixel, 300000),
                       {0x0C}, test::repeat(palette, 768)});
}

class Windows : public test::InFolder {
 protected:
  test::RunOptions here(test::RunOptions options = {}) {
    options.cwd = dir_.path();
    return options;
  }
};

TEST_F(Windows, ControlZAndLineFeedsAreData) {
  // 0x1A ends a text-mode read and 0x0A grows a CR in a text-mode write: in
  // the header, the image data and the palette.
  Bytes header = test::makeHeader(0, 0, 3, 1, 4, 2);
  header[16] = 0x1A;
  header[17] = 0x0A;
  Bytes palette;
  for (int i = 0; i < 384; ++i) palette.insert(palette.end(), {0x1A, 0x0A});
  const Bytes original =
      test::concat({header, {0x1A, 0xC3, 0x1A, 0x0A, 0x1A, 0x1A, 0x1A, 0x0C}, palette});
  input("in.pcx", original);
  const std::string report =
      "M:10 v:5 Enc:1 Bpp:8 Res:0 Cp:1 \nX:0 Y:0 W:3 H:1 Hr:4 Vr:2 Bpl:4 Pt:1\n";
  const std::string stats =
      "Pcx File Stats\nByes in Image Data:8 Max Run:3 Image Size:8 Pallette size:768\n";

  EXPECT_EQ(run({"in.pcx"}).out, report + stats);
  RunResult r = run({"in.pcx", "out.pcx"});
  EXPECT_EQ(r.out, report + "Converted to :-\nX:0 Y:0 W:3 H:1 Hr:4 Vr:2\n" + stats);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(test::readFile(dir_.file("out.pcx")), original);
}

TEST_F(Windows, OtherNamesForTheInputAreRefused) {
  const std::string in = input("in.pcx", image(0x01, 0x11));
  std::filesystem::create_hard_link(in, dir_.file("hard.pcx"));
  const std::string folder = std::filesystem::path(dir_.path()).filename().string();
  const Names before = test::listing(dir_.path());
  for (const std::string& other :
       {std::string(".\\in.pcx"), std::string("IN.PCX"), std::string("In.Pcx"),
        "..\\" + folder + "\\in.pcx", std::filesystem::path(in).make_preferred().string(),
        std::string("hard.pcx")}) {
    SCOPED_TRACE(other);
    for (const auto& args : std::vector<Names>{{"in.pcx", other}, {other, "in.pcx"}}) {
      RunResult r = run(args);
      EXPECT_EQ(r.out, kSame);
      EXPECT_EQ(r.exitStatus, 0);
    }
  }
  EXPECT_EQ(test::listing(dir_.path()), before);
}

TEST_F(Windows, AnOutputThatCannotBeReplacedKeepsItsBytes) {
  // Another program holds the old output open without letting it be deleted
  // or renamed over: the new file cannot be moved there, and goes.
  input("in.pcx", image(0x02, 0x22));
  test::writeFile(dir_.file("out.pcx"), kOld);
  HANDLE holder = ::CreateFileW(test::pathOf(dir_.file("out.pcx")).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  RunResult r = run({"in.pcx", "out.pcx"});
  ::CloseHandle(holder);
  EXPECT_EQ(r.exitStatus, 0);
  const std::string tail = "vem error : Cannot write out.pcx\n";
  ASSERT_GE(r.out.size(), tail.size()) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  EXPECT_EQ(test::readFile(dir_.file("out.pcx")), kOld);
  EXPECT_EQ(test::listing(dir_.path()), (Names{"in.pcx", "out.pcx"}));
}

TEST_F(Windows, AReadOnlyOutputIsRefusedNotReplaced) {
  input("in.pcx", image(0x03, 0x33));
  const std::string kept = dir_.file("kept.pcx");
  test::writeFile(kept, kOld);
  std::filesystem::permissions(test::pathOf(kept), std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::remove);  // the read-only attribute
  RunResult r = run({"in.pcx", "kept.pcx"});
  std::filesystem::permissions(test::pathOf(kept), std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
  EXPECT_EQ(r.out, "vem error : Cannot open kept.pcx for binary Output\n");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(test::readFile(kept), kOld);
  EXPECT_EQ(test::listing(dir_.path()), (Names{"in.pcx", "kept.pcx"}));
}

TEST_F(Windows, NulTakesTheCopyInPlace) {
  input("in.pcx", image(0x04, 0x44));
  RunResult r = run({"in.pcx", "NUL"});
  EXPECT_EQ(r.exitStatus, 1) << r.out;
  EXPECT_EQ(test::listing(dir_.path()), (Names{"in.pcx"}));
}

TEST_F(Windows, TheFileStandardOutputGoesToIsRefused) {
  input("in.pcx", image(0x05, 0x55));
  test::writeFile(dir_.file("out.pcx"), kOld);
  test::RunOptions options = here();
  options.stdoutPath = dir_.file("out.pcx");
  RunResult r = test::runVem({"in.pcx", "out.pcx"}, options);
  EXPECT_EQ(r.exitStatus, 0);
  const std::string message = "vem error : Cannot open out.pcx for binary Output\r\n";
  Bytes expected = kOld;
  std::copy(message.begin(), message.end(), expected.begin());
  EXPECT_EQ(test::readFile(dir_.file("out.pcx")), expected);
  EXPECT_EQ(test::listing(dir_.path()), (Names{"in.pcx", "out.pcx"}));
}

TEST_F(Windows, LinesEndInCrLfAndTheCopyIsExact) {
  const Bytes original = image(0x0A, 0x0D);
  input("in.pcx", original);
  test::writeFile(dir_.file("report.txt"), {});
  test::RunOptions options = here();
  options.stdoutPath = dir_.file("report.txt");
  RunResult r = test::runVem({"in.pcx", "out.pcx"}, options);
  EXPECT_EQ(r.exitStatus, 1);
  const std::string text =
      "M:10 v:5 Enc:1 Bpp:8 Res:0 Cp:1 \r\nX:0 Y:0 W:599 H:499 Hr:600 Vr:500 Bpl:600 Pt:1\r\n"
      "Converted to :-\r\nX:0 Y:0 W:599 H:499 Hr:600 Vr:500\r\n"
      "Pcx File Stats\r\nByes in Image Data:300001 Max Run:0 Image Size:300000 "
      "Pallette size:768\r\n";
  EXPECT_EQ(test::readFile(dir_.file("report.txt")), Bytes(text.begin(), text.end()));
  EXPECT_EQ(test::readFile(dir_.file("out.pcx")), original);
}

TEST_F(Windows, NamesBeyondAsciiOpenAndPrint) {
  const std::string in = "caf\xC3\xA9-\xC3\xBC.pcx";         // café-ü.pcx
  const std::string out = "\xC3\xBC-\xE6\x9D\xB1-copy.pcx";  // ü-東-copy.pcx
  const Bytes original = image(0x06, 0x66);
  input(in, original);
  RunResult r = run({in, out});
  EXPECT_EQ(r.exitStatus, 1) << r.out;
  EXPECT_EQ(test::readFile(dir_.file(out)), original);
  EXPECT_EQ(test::listing(dir_.path()), (Names{in, out}));

  const std::string missing = "n\xC3\xB6-such-\xC3\x9F.pcx";  // nö-such-ß.pcx
  RunResult refused = run({missing, out});
  EXPECT_EQ(refused.out, "vem error : Cannot open " + missing + " for Binary Input\n");
}

// A named pipe as the input, so that vem waits mid-convert for bytes that
// have not come yet.
class HeldInput : public Windows {
 protected:
  void SetUp() override {
    static int made = 0;
    pipeName_ = "\\\\.\\pipe\\vem-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
                std::to_string(++made);
    pipe_ = ::CreateNamedPipeW(test::pathOf(pipeName_).c_str(), PIPE_ACCESS_OUTBOUND,
                               PIPE_TYPE_BYTE | PIPE_WAIT, 1, 1 << 16, 1 << 16, 0, nullptr);
    ASSERT_NE(pipe_, INVALID_HANDLE_VALUE);
  }

  // Starts vem onto out.pcx and hands it the first half of bytes; it has
  // made its new file by then.
  test::Child startHalfway(const Bytes& bytes, const test::RunOptions& options = {}) {
    held_ = bytes;
    test::Child child = test::spawnVem({pipeName_, "out.pcx"}, here(options));
    if (!::ConnectNamedPipe(pipe_, nullptr)) {
      EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
    }
    send(held_.data(), held_.size() / 2);
    for (int i = 0; i < 500 && !newFileMade(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(newFileMade()) << "no new file beside out.pcx";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // into its read
    return child;
  }

  bool newFileMade() const {
    for (const std::string& name : test::listing(dir_.path()))
      if (name.rfind(".out.pcx.", 0) == 0) return true;
    return false;
  }

  void feedRest() {
    const std::size_t half = held_.size() / 2;
    send(held_.data() + half, held_.size() - half);
    closePipe();
  }

  void send(const std::uint8_t* bytes, std::size_t size) {
    DWORD put = 0;
    EXPECT_TRUE(::WriteFile(pipe_, bytes, static_cast<DWORD>(size), &put, nullptr));
    EXPECT_EQ(put, size);
  }

  void closePipe() {
    if (pipe_ != INVALID_HANDLE_VALUE) ::CloseHandle(pipe_);
    pipe_ = INVALID_HANDLE_VALUE;
  }

  void TearDown() override {
    closePipe();
    Windows::TearDown();
  }

  std::string pipeName_;
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  Bytes held_;
};

TEST_F(HeldInput, TwoRunsOntoOneOutputLeaveOneCompleteCopy) {
  const Bytes a = image(0x07, 0x77), b = image(0x08, 0x88);
  input("b.pcx", b);
  test::Child held = startHalfway(a);
  RunResult other = run({"b.pcx", "out.pcx"});
  EXPECT_EQ(other.exitStatus, 1) << other.out;
  EXPECT_EQ(test::readFile(dir_.file("out.pcx")), b);
  feedRest();
  RunResult first = test::waitVem(held);
  EXPECT_EQ(first.exitStatus, 1) << first.out;
  EXPECT_EQ(test::readFile(dir_.file("out.pcx")), a);  // the last rename wins
  EXPECT_EQ(test::listing(dir_.path()), (Names{"b.pcx", "out.pcx"}));
}

// The test and the vem it starts share a console of their own, which the
// test's Ctrl-C and Ctrl-Break go to; the test itself takes no notice.
BOOL WINAPI takeNoNotice(DWORD) { return TRUE; }

void useOwnConsole() {
  static const bool ready = [] {
    ::FreeConsole();
    return ::AllocConsole() && ::SetConsoleCtrlHandler(takeNoNotice, TRUE);
  }();
  ASSERT_TRUE(ready) << "no console";
}

struct ConsoleEvent {
  const char* name;
  DWORD event;
};

void PrintTo(const ConsoleEvent& c, std::ostream* os) { *os << c.name; }

class Interrupted : public HeldInput, public testing::WithParamInterface<ConsoleEvent> {};

TEST_P(Interrupted, LeavesTheOldOutputAndEndsAsInterrupted) {
  const ConsoleEvent& c = GetParam();
  useOwnConsole();
  test::writeFile(dir_.file("out.pcx"), kOld);
  // Ctrl-C goes to every process of the console; Ctrl-Break can go to one
  // process group, and vem's own keeps it from the test.
  test::RunOptions options;
  if (c.event == CTRL_BREAK_EVENT) options.ignoredSignals = {SIGINT};
  test::Child child = startHalfway(image(0x09, 0x99), options);
  const DWORD group = c.event == CTRL_C_EVENT ? 0 : static_cast<DWORD>(child.pid);
  if (!::GenerateConsoleCtrlEvent(c.event, group)) {
    ::TerminateProcess(reinterpret_cast<HANDLE>(child.process), 9);
    test::waitVem(child);
    GTEST_SKIP() << "this system cannot send " << c.name << " (wine sends Ctrl-C only)";
  }
  RunResult r = test::waitVem(child);
  EXPECT_EQ(r.exitStatus, kInterrupted) << r.out;
  EXPECT_EQ(test::readFile(dir_.file("out.pcx")), kOld);
  EXPECT_EQ(test::listing(dir_.path()), (Names{"out.pcx"}));
}

INSTANTIATE_TEST_SUITE_P(Events, Interrupted,
                         testing::Values(ConsoleEvent{"CtrlC", CTRL_C_EVENT},
                                         ConsoleEvent{"CtrlBreak", CTRL_BREAK_EVENT}),
                         test::caseName<ConsoleEvent>);

TEST_F(HeldInput, CtrlCIgnoredAtStartStaysIgnored) {
  useOwnConsole();
  test::RunOptions options;
  options.ignoredSignals = {SIGINT};  // a new process group starts with Ctrl-C off
  const Bytes copy = image(0x0B, 0xBB);
  test::Child child = startHalfway(copy, options);
  ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  feedRest();
  RunResult r = test::waitVem(child);
  EXPECT_EQ(r.exitStatus, 1) << r.out;
  EXPECT_EQ(test::readFile(dir_.file("out.pcx")), copy);
  EXPECT_EQ(test::listing(dir_.path()), (Names{"out.pcx"}));
}

}  // namespace
}  // namespace vem
