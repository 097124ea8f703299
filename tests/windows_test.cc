// vem on Windows: what a port gets wrong there and compiles cleanly (text-mode
// reads that stop at 0x1A, names of the input that a device and inode check
// would not catch, outputs that cannot be removed while open), and Windows'
// own forms of the output tests: Ctrl-C and Ctrl-Break, a rename that fails,
// a read-only file, NUL, names beyond ASCII, long names and paths, a folder
// that takes no new file (written in place) and one with no inode left (kept), CR LF line ends.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>

#include "fixtures.h"
#include "test_support.h"

namespace vem {
namespace {

using test::Bytes;
using test::Names;
using test::RunResult;

// How a console program ends when Ctrl-C, Ctrl-Break or a closed console
// ends it: never vem's success.
const int kInterrupted = static_cast<int>(STATUS_CONTROL_C_EXIT);

const Bytes& kOld = test::kOldOutput;
const std::string kSame = "vem error : InputFile and OutpufFile must be different\n";

// A normal header (window at 0,0, resolution words its size), so that the
// copy is the input byte for byte.
Bytes image(std::uint8_t pixel, std::uint8_t palette) { return test::bigImage(pixel, palette); }

class Windows : public test::InFolder {
 protected:
  test::RunOptions here(test::RunOptions options = {}) {
    options.cwd = dir_.path();
    return options;
  }
};

// The long form of path (\\?\C:\...), which every Win32 call takes whatever
// its length; the C library's calls do not all.
std::wstring longForm(const std::string& path) {
  return L"\\\\?\\" + std::filesystem::absolute(test::pathOf(path)).make_preferred().wstring();
}

// The file index of what path names (under wine its inode): a file written
// in place keeps it, a replaced one does not. 0 when it cannot be read.
std::uint64_t fileIndex(const std::string& path) {
  HANDLE file = ::CreateFileW(longForm(path).c_str(), 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = file != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(file, &info);
  if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
  return known ? std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow : 0;
}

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
  // or renamed over, all through the run: the new file cannot be moved there
  // however long it waits, and goes.
  input("in.pcx", image(0x02, 0x22));
  test::writeFile(dir_.file("out.pcx"), kOld);
  HANDLE holder = ::CreateFileW(test::pathOf(dir_.file("out.pcx")).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  RunResult r = run({"in.pcx", "out.pcx"});
  ::CloseHandle(holder);
  EXPECT_EQ(r.exitStatus, 0);
  const std::string tail = "vem error : Cannot replace out.pcx\n";
  ASSERT_GE(r.out.size(), tail.size()) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  EXPECT_EQ(test::readFile(dir_.file("out.pcx")), kOld);
  EXPECT_EQ(test::listing(dir_.path()), (Names{"in.pcx", "out.pcx"}));
}

// Runs at once onto one output hold it open for a moment each (finding it,
// asking whether it may be written), which the others' moves over it wait
// out: every run completes, and one complete copy is left.
TEST_F(Windows, RunsAtOnceOntoOneOutputAllComplete) {
  // Small, so that each run takes about as long as starting the next.
  const Bytes copy = test::concat({test::makeHeader(0, 0, 31, 31, 32, 32),
                                   test::repeat(0x05, 1024),
                                   {0x0C},
                                   test::repeat(0x55, 768)});
  input("in.pcx", copy);
  test::writeFile(dir_.file("out.pcx"), kOld);
  test::RunOptions here;
  here.cwd = dir_.path();
  std::vector<test::Child> runs;
  for (int k = 0; k < 16; ++k) runs.push_back(test::spawnVem({"in.pcx", "out.pcx"}, here));
  for (test::Child& child : runs) {
    RunResult r = test::waitVem(child);
    EXPECT_EQ(r.exitStatus, 1) << r.out;
  }
  EXPECT_EQ(test::readFile(dir_.file("out.pcx")), copy);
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

// Names up to the 255 UTF-16 units a name may hold, and paths around and
// beyond MAX_PATH (260 with its terminator). The new file's name and path
// are 8 longer than the output's: near either limit it is made only if its
// name is shortened and its path given in the long form (wine keeps no
// MAX_PATH limit, so there the path rows show that the long forms are
// right). Each output is made new, then replaced over old bytes: a new file
// each time (its index changes), nothing else left in its folder.
struct LongName {
  const char* name;
  std::size_t pathLength;  // of the output's full path; 0: a name in the scratch folder
  std::size_t count;       // how many of character make up the name
  const char* character;   // UTF-8
  char separator;          // given as a full path with this between names; 0: from vem's folder
};

void PrintTo(const LongName& c, std::ostream* os) { *os << c.name; }

// Whatever a folder holds, and removing it, at any length of path.
std::vector<std::wstring> entries(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  return names;
}

Names namesIn(const std::string& folder) {
  Names names;
  for (const std::wstring& name : entries(longForm(folder))) names.push_back(test::utf8Of(name));
  std::sort(names.begin(), names.end());
  return names;
}

void removeTree(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    for (const std::wstring& name : entries(path)) removeTree(path + L"\\" + name);
    ::RemoveDirectoryW(path.c_str());
  } else {
    ::DeleteFileW(path.c_str());
  }
}

class LongNames : public Windows, public testing::WithParamInterface<LongName> {
 protected:
  void TearDown() override {
    Windows::TearDown();
    removeTree(longForm(dir_.path()));  // beyond what std::filesystem removes
  }

  // A folder under the scratch one, made of names of up to 100 characters,
  // whose path is length UTF-16 units long.
  std::string folderOfLength(std::size_t length) {
    std::wstring folder = test::pathOf(dir_.path()).make_preferred().wstring();
    if (length < folder.size() + 2) return test::utf8Of(folder);
    std::size_t left = length - folder.size();
    for (wchar_t c = L'a'; left > 0; ++c) {
      const std::size_t part = left > 201 ? 100 : left - 1;
      folder += L"\\" + std::wstring(part, c);
      left -= part + 1;
    }
    std::filesystem::create_directories(folder);
    return test::utf8Of(folder);
  }
};

TEST_P(LongNames, GetTheNewFileAndItsRename) {
  const LongName& c = GetParam();
  std::string name;
  for (std::size_t i = 0; i < c.count; ++i) name += c.character;
  const Bytes copy = image(0x0E, 0xEE);
  const std::string in = input("in.pcx", copy);
  const std::size_t nameUnits = test::pathOf(name).wstring().size();
  const std::string folder = c.pathLength == 0 ? dir_.path()
                                               : folderOfLength(c.pathLength - nameUnits - 1);
  const std::string out = folder + "\\" + name;
  if (c.pathLength != 0) {
    ASSERT_EQ(std::filesystem::absolute(test::pathOf(out)).wstring().size(), c.pathLength);
  }
  std::string given = name;
  test::RunOptions options;
  options.cwd = folder;
  if (c.separator != 0) {
    given = out;
    std::replace(given.begin(), given.end(), '\\', c.separator);
    options.cwd = dir_.path();
  }
  Names left = c.pathLength == 0 ? Names{"in.pcx", name} : Names{name};
  std::sort(left.begin(), left.end());

  RunResult made = run({in, given}, options);
  EXPECT_EQ(made.exitStatus, 1) << made.out;
  EXPECT_EQ(test::readFile(out), copy);
  EXPECT_EQ(namesIn(folder), left);

  test::writeFile(out, kOld);
  const std::uint64_t old = fileIndex(out);
  RunResult replaced = run({in, given}, options);
  EXPECT_EQ(replaced.exitStatus, 1) << replaced.out;
  EXPECT_EQ(test::readFile(out), copy);
  EXPECT_NE(fileIndex(out), old) << "written in place";
  EXPECT_EQ(namesIn(folder), left);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, LongNames,
    // A process cannot start in a folder of MAX_PATH or more: longer paths
    // are given in full.
    testing::Values(LongName{"Name248", 0, 248, "a", 0},  // its new file's name: 256
                    LongName{"Name255", 0, 255, "b", 0},
                    LongName{"Name254BytesOfUtf8", 0, 127, "\xC3\xA9", 0},          // é
                    LongName{"Name252BytesOfPairs", 0, 63, "\xF0\x9F\x98\x80", 0},  // U+1F600
                    LongName{"Path253", 253, 1, "out.pcx", 0},
                    LongName{"Path259", 259, 1, "out.pcx", 0},
                    LongName{"Path300WithSlashes", 300, 1, "out.pcx", '/'},
                    LongName{"Path600Name255", 600, 255, "c", '\\'}),
    test::caseName<LongName>);

// A named pipe as the input, so that vem waits mid-convert for bytes that
// have not come yet.
class HeldInput : public Windows {
 protected:
  void SetUp() override {
    static int made = 0;
    pipeName_ = "\\\\.\\pipe\\vem-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
                std::to_string(++made);
    // A page of buffer: a write returns once vem has read all but a page
    // of it, so the test knows how far vem has got without waiting a while.
    pipe_ = ::CreateNamedPipeW(test::pathOf(pipeName_).c_str(), PIPE_ACCESS_OUTBOUND,
                               PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    ASSERT_NE(pipe_, INVALID_HANDLE_VALUE);
    folder_ = dir_.path();
  }

  // Runs in the folder that holds out.pcx.
  test::RunOptions inFolder(test::RunOptions options = {}) const {
    options.cwd = folder_;
    return options;
  }

  // Starts vem onto out.pcx and hands it the first half of bytes; it has
  // begun its output by then.
  test::Child startHalfway(const Bytes& bytes, const test::RunOptions& options = {}) {
    held_ = bytes;
    test::Child child = test::spawnVem({pipeName_, "out.pcx"}, inFolder(options));
    if (!::ConnectNamedPipe(pipe_, nullptr)) {
      EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
    }
    // Taken but for a page: vem has made its output and written to it.
    send(held_.data(), held_.size() / 2);
    EXPECT_TRUE(outputBegun()) << "vem has not begun out.pcx";
    return child;
  }

  // By default a run begins with its new file beside out.pcx.
  virtual bool outputBegun() const {
    for (const std::string& name : test::listing(folder_))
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
  std::string folder_;  // where vem runs and out.pcx is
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
// It only counts them: a test waits for its own to know the event is out.
HANDLE consoleEventSeen = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
BOOL WINAPI takeNoNotice(DWORD) {
  ::SetEvent(consoleEventSeen);
  return TRUE;
}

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
  ::ResetEvent(consoleEventSeen);
  ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
  // Delivered to the test as to vem, before vem is given the rest.
  ASSERT_EQ(::WaitForSingleObject(consoleEventSeen, INFINITE), WAIT_OBJECT_0);
  feedRest();
  RunResult r = test::waitVem(child);
  EXPECT_EQ(r.exitStatus, 1) << r.out;
  EXPECT_EQ(test::readFile(dir_.file("out.pcx")), copy);
  EXPECT_EQ(test::listing(dir_.path()), (Names{"out.pcx"}));
}

// A folder changed on the Linux side of wine, as root, for a test: made
// immutable (chattr +i), which wine reports as access denied, as a read-only
// or locked-down folder is on Windows; or given a file system of its own. A
// Unix program that a Windows one starts runs on its own under wine, with no
// process to wait for nor status to read, so the shell that makes the change
// leaves its status in a file that is waited for. Its commands see the
// folder as "$d" and a scratch folder of their own as "$c". Undone when it
// goes, whatever the test did.
class FolderChange {
 public:
  FolderChange() = default;
  FolderChange(const FolderChange&) = delete;
  FolderChange& operator=(const FolderChange&) = delete;
  ~FolderChange() {
    if (undo_.empty()) return;
    const std::string failed = shell(undo_);
    if (!failed.empty() && made_)
      ADD_FAILURE() << failed << ": " << unixFolder_ << " stays changed";
  }

  // Empty once change has been made to folder; otherwise why it has not.
  // undo runs later even if change seems to fail: it may yet have worked.
  std::string make(const std::string& folder, const std::string& change, const std::string& undo) {
    using UnixName = char*(CDECL*)(LPCWSTR);
    auto unixName = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (unixName == nullptr) return "not under wine: no Unix side to change a folder on";
    for (const std::string* path : {&folder, &control_.path()}) {
      char* name = unixName(test::pathOf(*path).c_str());
      if (name == nullptr) return "no Unix name for " + *path;
      (path == &folder ? unixFolder_ : unixControl_) = name;
      ::HeapFree(::GetProcessHeap(), 0, name);
    }
    for (const std::string& name : {unixFolder_, unixControl_})
      if (name.find_first_of("'\"\\") != std::string::npos)
        return "a Unix path the shell line cannot quote: " + name;
    undo_ = undo;
    const std::string failed = shell(change);
    made_ = failed.empty();
    return failed;
  }

 private:
  // Empty on success; otherwise what went wrong.
  std::string shell(const std::string& command) {
    const std::string tag = std::to_string(++runs_);
    const std::string status = "\"$c/status" + tag + "\"", part = "\"$c/part" + tag + "\"";
    const std::string script = "PATH=/usr/sbin:/usr/bin:/sbin:/bin; d='" + unixFolder_ + "'; c='" +
                               unixControl_ + "'; { " + command + "; } 2>\"$c/err" + tag +
                               "\"; echo $? >" + part + " && mv " + part + " " + status;
    // One argument by Windows' rules: in double quotes, each of its own \".
    std::wstring commandLine = L"/bin/sh -c \"";
    for (wchar_t ch : test::pathOf(script).wstring()) {
      if (ch == L'"') commandLine += L'\\';
      commandLine += ch;
    }
    commandLine += L'"';
    // A Unix process started by wine gives no handle to wait on: its status
    // file's arrival in the control folder is what ends the wait.
    HANDLE change = ::FindFirstChangeNotificationW(test::pathOf(control_.path()).c_str(), FALSE,
                                                   FILE_NOTIFY_CHANGE_FILE_NAME);
    if (change == INVALID_HANDLE_VALUE) return "cannot watch " + control_.path();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &started)) {
      ::FindCloseChangeNotification(change);
      return "cannot start /bin/sh: error " + std::to_string(::GetLastError());
    }
    ::CloseHandle(started.hThread);
    ::CloseHandle(started.hProcess);
    const std::string done = control_.file("status" + tag);
    while (!test::exists(done) && ::WaitForSingleObject(change, INFINITE) == WAIT_OBJECT_0 &&
           ::FindNextChangeNotification(change)) {
    }
    ::FindCloseChangeNotification(change);
    const auto said = test::readFile(done);
    if (!said) return command + " did not finish";
    const std::string code(said->begin(), said->end());
    if (code == "0\n") return {};
    const Bytes why = test::readFile(control_.file("err" + tag)).value_or(Bytes{});
    return command + " failed (status " + code.substr(0, code.find('\n')) +
           "): " + std::string(why.begin(), std::find(why.begin(), why.end(), '\n'));
  }

  test::ScratchDir control_;  // the shell's status and messages
  std::string unixFolder_, unixControl_, undo_;
  bool made_ = false;
  int runs_ = 0;
};

// out.pcx in a folder that takes no new file: written in place, and so
// locked, cut to nothing on a failure or an interruption, never partial.
class InPlace : public HeldInput {
 protected:
  void SetUp() override {
    const std::string fixed = dir_.file("fixed");
    std::filesystem::create_directory(test::pathOf(fixed));
    out_ = fixed + "\\out.pcx";
    test::writeFile(out_, kOld);
    index_ = fileIndex(out_);
    const std::string why = immutable_.make(fixed, "chattr +i -- \"$d\"", "chattr -i -- \"$d\"");
    if (!why.empty()) GTEST_SKIP() << why;
    // The pipe comes after the shell: one that the shell inherits under
    // wine refuses the test's writes from then on.
    HeldInput::SetUp();
    folder_ = fixed;
  }

  // An in-place run begins by cutting out.pcx.
  bool outputBegun() const override {
    std::error_code error;
    return std::filesystem::file_size(test::pathOf(out_), error) != kOld.size() && !error;
  }

  // What a run leaves in the folder: out.pcx, the same file, holding bytes.
  void expectLeft(const Bytes& bytes) {
    EXPECT_EQ(test::readFile(out_), bytes);
    EXPECT_EQ(fileIndex(out_), index_) << "replaced, not written in place";
    EXPECT_EQ(test::listing(folder_), (Names{"out.pcx"}));
  }

  std::string out_;
  std::uint64_t index_ = 0;
  FolderChange immutable_;  // undone before the scratch folder goes
};

TEST_F(InPlace, ACompletedRunLeavesTheWholeCopy) {
  const Bytes copy = image(0x0C, 0xCC);
  test::Child child = startHalfway(copy);
  feedRest();
  RunResult r = test::waitVem(child);
  EXPECT_EQ(r.exitStatus, 1) << r.out;
  expectLeft(copy);
}

TEST_F(InPlace, AFailedReadLeavesNothing) {
  test::Child child = startHalfway(image(0x0C, 0xCC));
  // Cut off from its server: an error, where a closed pipe is an end.
  EXPECT_TRUE(::DisconnectNamedPipe(pipe_));
  RunResult r = test::waitVem(child);
  EXPECT_EQ(r.exitStatus, 0);
  const std::string tail = "vem error : Cannot read " + pipeName_ + "\n";
  EXPECT_TRUE(r.out.ends_with(tail)) << r.out;
  expectLeft({});
}

TEST_F(InPlace, CtrlCLeavesNothing) {
  useOwnConsole();
  test::Child child = startHalfway(image(0x0C, 0xCC));
  EXPECT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
  RunResult r = test::waitVem(child);
  EXPECT_EQ(r.exitStatus, kInterrupted) << r.out;
  expectLeft({});
}

TEST_F(InPlace, TwoRunsWriteItOneAfterTheOther) {
  // The later run waits for the earlier one to close the output, then
  // writes its copy whole: without the lock it would cut the output under
  // the first, which would then write its second half over the second copy.
  const Bytes a = image(0x0D, 0xDD), b = image(0x0F, 0xFF);
  const std::string in = input("b.pcx", b);
  test::Child first = startHalfway(a);
  test::Child second = test::spawnVem({in, "out.pcx"}, inFolder());
  // However early or late the second gets to the output, the lock keeps it
  // from writing while the first, which needs the rest, holds it: the copy
  // left is b whole.
  feedRest();
  RunResult earlier = test::waitVem(first);
  RunResult later = test::waitVem(second);
  EXPECT_EQ(earlier.exitStatus, 1) << earlier.out;
  EXPECT_EQ(later.exitStatus, 1) << later.out;
  expectLeft(b);
}

// Why no new file can be made beside an existing output, and what a run
// leaves there: a folder that refuses one has the copy written in place;
// any other cause (no inode left on a file system mounted for the test)
// leaves the old output as it was, with "Cannot open". A new output is
// refused either way, and nothing is made.
struct NoNewFileCase {
  const char* name;
  const char* change;  // on the Linux side, as FolderChange runs it
  const char* undo;
  bool inPlace;
};

void PrintTo(const NoNewFileCase& c, std::ostream* os) { *os << c.name; }

class NoNewFile : public Windows, public testing::WithParamInterface<NoNewFileCase> {
 protected:
  void SetUp() override {
    folder_ = dir_.file("fixed");
    std::filesystem::create_directory(test::pathOf(folder_));
    out_ = folder_ + "\\out.pcx";
    test::writeFile(out_, kOld);
    const std::string why = change_.make(folder_, GetParam().change, GetParam().undo);
    if (!why.empty()) GTEST_SKIP() << why;
  }

  std::string folder_, out_;
  FolderChange change_;  // undone before the scratch folder goes
};

TEST_P(NoNewFile, TheOldOutputIsWrittenInPlaceOrKept) {
  const NoNewFileCase& c = GetParam();
  const Bytes copy = image(0x10, 0x01);
  const std::string in = input("in.pcx", copy);
  const std::uint64_t index = fileIndex(out_);
  test::RunOptions options;
  options.cwd = folder_;
  RunResult r = run({in, "out.pcx"}, options);
  if (c.inPlace) {
    EXPECT_EQ(r.exitStatus, 1) << r.out;
    EXPECT_EQ(test::readFile(out_), copy);
  } else {
    EXPECT_EQ(r.out, "vem error : Cannot open out.pcx for binary Output\n");
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(test::readFile(out_), kOld);
  }
  EXPECT_EQ(fileIndex(out_), index) << "replaced";
  EXPECT_EQ(test::listing(folder_), (Names{"out.pcx"}));

  RunResult fresh = run({in, "new.pcx"}, options);
  EXPECT_EQ(fresh.out, "vem error : Cannot open new.pcx for binary Output\n");
  EXPECT_EQ(fresh.exitStatus, 0);
  EXPECT_EQ(test::listing(folder_), (Names{"out.pcx"}));
}

INSTANTIATE_TEST_SUITE_P(
    Causes, NoNewFile,
    testing::Values(NoNewFileCase{"FolderRefuses", "chattr +i -- \"$d\"", "chattr -i -- \"$d\"",
                                  true},
                    // A tmpfs of two inodes: its root and the old output, copied in.
                    NoNewFileCase{"NoInodeLeft",
                                  "cp -p -- \"$d/out.pcx\" \"$c/old\" && "
                                  "mount -t tmpfs -o size=1m,nr_inodes=2 vem-test \"$d\" && "
                                  "cp -p -- \"$c/old\" \"$d/out.pcx\"",
                                  "umount -l -- \"$d\"", false}),
    test::caseName<NoNewFileCase>);

}  // namespace
}  // namespace vem
