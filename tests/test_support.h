// Helpers shared by the tests: byte fixtures, scratch folders, running the
// real binary.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vem::test {

using Bytes = std::vector<std::uint8_t>;

// A header of typical 8-bit values with the given window and resolution words.
Bytes makeHeader(int xMin, int yMin, int xMax, int yMax, int hRes, int vRes);
void setLe16(Bytes& bytes, std::size_t at, int value);
// The signed little-endian word at at, as a header holds its words.
int le16(const Bytes& bytes, std::size_t at);
Bytes concat(std::initializer_list<Bytes> parts);
Bytes repeat(std::uint8_t byte, std::size_t count);

// A test name from a table case's name field.
template <class Case>
std::string caseName(const testing::TestParamInfo<Case>& param) {
  std::string n = param.param.name;
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
}

// Paths are UTF-8 strings on every system, as vem's are.
std::filesystem::path pathOf(const std::string& utf8);
std::string utf8Of(const std::filesystem::path& path);

// Whatever body prints on the stream it is given.
std::string printed(const std::function<void(std::FILE*)>& body);

// A fresh folder, removed with everything in it when the value goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const Bytes& bytes);
// The .pcx files of samples/, sorted, as absolute paths (on Windows with
// their drive: vem may start in a folder on another).
std::vector<std::string> samplePaths();
// The whole file, or its first limit bytes.
std::optional<Bytes> readFile(const std::string& path, std::size_t limit = SIZE_MAX);
bool exists(const std::string& path);
// Whether path is one of this system's own devices or /proc files. Never on
// Windows, where wine shows the Linux host's under the same names.
bool systemFile(const std::string& path);
// The names in a folder, sorted; hidden ones included.
std::vector<std::string> listing(const std::string& folder);

class Seam;

// Which calls a seam rule picks, by their arguments: a path argument, or the
// file a descriptor argument is open on, with this last component (empty:
// any); flags with all these bits (0: any).
struct SeamMatch {
  std::string leaf;
  long flags = 0;
};

struct RunOptions {
  std::string cwd;                  // empty: the test's own
  std::string stdoutPath;           // empty: captured
  int stdoutFd = -1;                // POSIX: this descriptor as standard output (a socket, a
                                    // terminal); -1: stdoutPath or captured
  long long fileSizeLimit = -1;     // RLIMIT_FSIZE in bytes; -1: unchanged (POSIX only)
  std::vector<int> ignoredSignals;  // ignored when vem starts, as nohup does (Windows: SIGINT only)
  std::optional<std::vector<std::string>> environment;  // unset: the test's own
  const Seam* seam = nullptr;  // the preload seam's rules for this run (POSIX); null: none
  int uid = -1;                // run as this user and group (root, POSIX), from a copy of
                               // vem that user can reach; -1: the test's
  int gid = -1;
  std::vector<int> groups;           // with uid: the user's other groups (none unless given)
  long long addressSpaceLimit = -1;  // RLIMIT_AS in bytes, as ulimit -v; -1: unchanged (POSIX)
  std::vector<int> closed;           // standard descriptors closed when vem starts (POSIX)
};

struct RunResult {
  int exitStatus = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;  // on Windows with each CR LF read as LF
  std::string err;
};

// A vem started and not yet waited for: the reading ends of its standard
// output and error are C library descriptors on every system.
struct Child {
  int pid = -1;
  int outFd = -1;
  int errFd = -1;
  std::intptr_t process = 0;  // Windows: the process handle
};

// The signals whose default action ends a process and that another process
// may send, with their names (POSIX): each must leave the output as SIGTERM
// does.
struct EndingSignal {
  int number;
  const char* name;
};
std::vector<EndingSignal> endingSignals();
inline void PrintTo(const EndingSignal& s, std::ostream* os) { *os << s.name; }

// Whether vem runs through an emulator (qemu-user in a cross build), which
// takes its limits and reads /proc for itself.
bool emulated();

// Whether vem and the tests are built with AddressSanitizer, whose run-time
// reserves shadow memory and reads /proc at start.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
inline constexpr bool kSanitized = __has_feature(address_sanitizer);
#else
inline constexpr bool kSanitized = false;
#endif

// Makes the pipe or FIFO whose writing end is fd hold one page at most
// (POSIX), so that a write returns only once the reader has taken all but a
// page of it: a test knows how far vem has read without waiting a while.
// False where the system cannot set a pipe's size.
bool holdOnePage(int fd);

// Feeds bytes to vem through a FIFO, a part at a time (POSIX). Opening it
// waits for vem to open its end; it holds a page (holdOnePage), so that a
// part is written only once vem has read all of it but a page: vem is then
// past whatever it does before it reads that far, however slow the machine.
class FifoFeed {
 public:
  FifoFeed(const std::string& fifo, Bytes bytes);
  ~FifoFeed() { close(); }
  FifoFeed(const FifoFeed&) = delete;
  FifoFeed& operator=(const FifoFeed&) = delete;

  // Whether the FIFO is open and holds a page at most.
  bool ready() const { return ready_; }
  // Writes the bytes from where the last part ended up to end; the rest.
  bool upTo(std::size_t end);
  bool rest() { return upTo(bytes_.size()); }
  void close();

 private:
  int fd_ = -1;
  bool ready_ = false;
  Bytes bytes_;
  std::size_t at_ = 0;
};

// Why vem cannot run as this user and group on files in folder (POSIX), or
// nothing when it can: not root, or a folder the user cannot enter. A test
// that runs vem as another user skips with the reason.
std::optional<std::string> cannotRunAs(int uid, int gid, const std::string& folder);

// The preload seam (tests/seam.c) for one run: rules that make the Nth call
// of a C library function that matches fail with an error, or hold the run at
// that call until the test lets it go, each rule armed once the one before
// took effect. Pick the call by its arguments (match), so that a call added
// elsewhere moves nothing, and check that the rule fired. Only vem's own
// calls are seen, not the C library's inside it.
// Linux, native builds only: see unavailable(). Holds still held when the
// value goes are let go.
class Seam {
 public:
  Seam();
  ~Seam();
  Seam(const Seam&) = delete;
  Seam& operator=(const Seam&) = delete;

  // Why no seam can be put into vem here (a cross build under an emulator,
  // a system without preloading), or nothing.
  static std::optional<std::string> unavailable();

  // Adds a rule; returns its number, for fired, waitHeld and release.
  int fail(const std::string& function, int nth, int error, const SeamMatch& match = {});
  int hold(const std::string& function, int nth, const SeamMatch& match = {});
  // A standing rule, outside that order: every matching call fails.
  int failEvery(const std::string& function, int error, const SeamMatch& match = {});

  // After a run: why the seam did not take effect in it (not loaded: a
  // static binary, say), or nothing. A test skips with the reason.
  std::optional<std::string> notLoaded() const;
  bool fired(int rule) const;
  // The rules that did not fire, for a row to show none is left.
  std::vector<int> unfired() const;

  // Waits until the running child is held by rule (the library says so);
  // false if it ended first.
  bool waitHeld(int rule, const Child& child);
  void release(int rule);

  // For spawnVem: the rules and the log, as the library reads them.
  std::string rules() const;
  std::string logPath() const;
  std::string notifyPath() const;

 private:
  struct Rule {
    std::string text;
    std::string fifo;  // holds only
    int writer = -1;   // open while held
  };
  ScratchDir dir_;
  std::vector<Rule> rules_;
  int notify_ = -1;       // the library's word of each hold, read here
  std::string notified_;  // what it said that no wait took yet
};

// vem is started directly, or through the emulator in a cross build.
Child spawnVem(const std::vector<std::string>& args, const RunOptions& options = {});
RunResult waitVem(Child& child);
RunResult runVem(const std::vector<std::string>& args, const RunOptions& options = {});

// A test that runs vem in a scratch folder, whose input files must come
// through every run unchanged.
class InFolder : public testing::Test {
 protected:
  // Writes an input file that is checked unchanged at the end of the test.
  std::string input(const std::string& name, const Bytes& bytes);
  // Runs vem in the folder unless options name another.
  RunResult run(const std::vector<std::string>& args, RunOptions options = {});
  void TearDown() override;

  ScratchDir dir_;
  std::vector<std::pair<std::string, Bytes>> inputs_;
};

}  // namespace vem::test
