// What a run leaves under the output name, whatever happens: the complete
// copy or what the name held before, never a partial or mixed file; links,
// modes and owners kept; outputs that are not regular files written in place.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

#include "fixtures.h"
#include "test_support.h"

namespace vem {
namespace {

using test::Bytes;
using test::RunResult;

// An image whose header is already normal (window at 0,0, resolution words
// its size), so that its copy is the input byte for byte: 1600 x 500
// literals of one value, then a palette of another. Half of it is more than
// vem's output buffer holds, so a run held after the first half has written
// some of the copy.
Bytes image(std::uint8_t pixel, std::uint8_t palette) {
  return test::concat({test::makeHeader(0, 0, 1599, 499, 1600, 500),
                       test::repeat(pixel, 800000),
                       {0x0C},
                       test::repeat(palette, 768)});
}

const Bytes& kOld = test::kOldOutput;

using test::Names;

class Output : public test::InFolder {
 protected:
  test::RunOptions here(test::RunOptions options = {}) {
    options.cwd = dir_.path();
    return options;
  }

  // Starts vem on a FIFO input and hands it the first half of bytes; the rest
  // waits for feedRest.
  test::Child startOnFifo(const Bytes& bytes, const std::string& output,
                          const test::RunOptions& options = {}) {
    const std::string fifo = dir_.file("held.fifo");
    if (::mkfifo(fifo.c_str(), 0600) != 0) ADD_FAILURE() << "cannot make a FIFO";
    if (options.uid >= 0 && ::chown(fifo.c_str(), static_cast<uid_t>(options.uid),
                                    static_cast<gid_t>(options.gid)) != 0)
      ADD_FAILURE() << "cannot hand the FIFO over";
    held_ = bytes;
    test::Child child = test::spawnVem({"held.fifo", output}, here(options));
    feed_.emplace(fifo, held_);
    EXPECT_TRUE(feed_->ready());
    // Read but for a page: vem has made its output then, and sent out every
    // whole block it read before the last.
    EXPECT_TRUE(feed_->upTo(held_.size() / 2));
    return child;
  }

  void feedRest() {
    EXPECT_TRUE(feed_->rest());
    closeWriter();
  }

  void closeWriter() {
    if (feed_) feed_->close();
  }

  void TearDown() override {
    closeWriter();
    InFolder::TearDown();
  }

  Bytes held_;
  std::optional<test::FifoFeed> feed_;
};

class TwoRuns : public Output, public testing::WithParamInterface<bool> {};

TEST_P(TwoRuns, OntoOneOutputLeaveOneCompleteCopy) {
  // One run waits on its input while another writes the same output; the
  // waiting one then finishes (the last rename wins) or is interrupted
  // (and must not remove the other's file).
  const bool heldRunFinishes = GetParam();
  const Bytes a = image(0x01, 0xAA), b = image(0x02, 0xBB);
  input("b.pcx", b);
  test::Child held = startOnFifo(a, "out.pcx");

  RunResult other = run({"b.pcx", "out.pcx"});
  EXPECT_EQ(other.exitStatus, 1) << other.out;
  EXPECT_EQ(test::readFile(dir_.file("out.pcx")), b);

  if (heldRunFinishes) {
    feedRest();
  } else {
    ASSERT_EQ(::kill(held.pid, SIGTERM), 0);
    closeWriter();
  }
  RunResult first = test::waitVem(held);
  if (heldRunFinishes) {
    EXPECT_EQ(first.exitStatus, 1) << first.out;
    EXPECT_EQ(test::readFile(dir_.file("out.pcx")), a);
  } else {
    EXPECT_EQ(first.signal, SIGTERM);
    EXPECT_EQ(test::readFile(dir_.file("out.pcx")), b);
  }
  EXPECT_EQ(test::listing(dir_.path()), (Names{"b.pcx", "held.fifo", "out.pcx"}));
}

INSTANTIATE_TEST_SUITE_P(Endings, TwoRuns, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& p) {
                           return std::string(p.param ? "HeldRunFinishes" : "HeldRunInterrupted");
                         });

TEST_F(Output, ThroughASymlinkReplacesTheTargetAndKeepsTheLink) {
  const Bytes copy = image(0x03, 0xCC);
  input("in.pcx", copy);
  test::writeFile(dir_.file("target.pcx"), kOld);
  ASSERT_EQ(::symlink("target.pcx", dir_.file("link.pcx").c_str()), 0);
  const Names names{"in.pcx", "link.pcx", "target.pcx"};

  test::RunOptions limited;
  limited.fileSizeLimit = 100000;
  RunResult failed = run({"in.pcx", "link.pcx"}, limited);
  EXPECT_EQ(failed.exitStatus, 0);
  EXPECT_EQ(test::readFile(dir_.file("target.pcx")), kOld);
  EXPECT_EQ(test::listing(dir_.path()), names);

  RunResult done = run({"in.pcx", "link.pcx"});
  EXPECT_EQ(done.exitStatus, 1) << done.out;
  struct stat st {};
  ASSERT_EQ(::lstat(dir_.file("link.pcx").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(test::readFile(dir_.file("target.pcx")), copy);
  EXPECT_EQ(test::listing(dir_.path()), names);
}

struct ModeCase {
  mode_t mode;
  // vem run by the file's owner, an ordinary user (as root: nobody), whose
  // writes clear the set-id bits; else by the test's user (root: another
  // user's file).
  bool byOwner;
};

class ModeKept : public Output, public testing::WithParamInterface<ModeCase> {};

TEST_P(ModeKept, KeepsTheModeAndOwnerOfTheFileItReplaces) {
  const mode_t mode = GetParam().mode;
  input("in.pcx", image(0x04, 0xDD));
  test::writeFile(dir_.file("old.pcx"), kOld);
  const bool root = ::geteuid() == 0;
  test::RunOptions options;
  if (root) {
    ASSERT_EQ(::chown(dir_.file("old.pcx").c_str(), test::kNobody, test::kNobody), 0);
  }
  if (root && GetParam().byOwner) {
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
    if (auto why = test::cannotRunAs(test::kNobody, test::kNobody, dir_.path()))
      GTEST_SKIP() << *why;
    options.uid = options.gid = test::kNobody;
  }
  ASSERT_EQ(::chmod(dir_.file("old.pcx").c_str(), mode), 0);
  struct stat given {};
  ASSERT_EQ(::stat(dir_.file("old.pcx").c_str(), &given), 0);
  if ((given.st_mode & 07777) != mode)
    GTEST_SKIP() << "this system does not keep that mode on a file";

  ASSERT_EQ(run({"in.pcx", "old.pcx"}, options).exitStatus, 1);
  ASSERT_EQ(run({"in.pcx", "new.pcx"}, options).exitStatus, 1);
  struct stat old = {}, fresh = {};
  ASSERT_EQ(::stat(dir_.file("old.pcx").c_str(), &old), 0);
  ASSERT_EQ(::stat(dir_.file("new.pcx").c_str(), &fresh), 0);
  EXPECT_EQ(old.st_mode & 07777, mode);
  if (root) {
    EXPECT_EQ(old.st_uid, static_cast<uid_t>(test::kNobody));
    EXPECT_EQ(old.st_gid, static_cast<uid_t>(test::kNobody));
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fresh.st_mode & 07777, 0666u & ~mask);  // as any new file
}

// Plain, set-group-id, set-user-id and sticky; set-user-id, and set-group-id
// with group execute, by the owner.
INSTANTIATE_TEST_SUITE_P(Modes, ModeKept,
                         testing::Values(ModeCase{0640, false}, ModeCase{02640, false},
                                         ModeCase{04755, false}, ModeCase{01644, false},
                                         ModeCase{04755, true}, ModeCase{02750, true}),
                         [](const testing::TestParamInfo<ModeCase>& p) {
                           const mode_t m = p.param.mode;
                           return "Mode" + std::to_string(m >> 9 & 7) + std::to_string(m >> 6 & 7) +
                                  std::to_string(m >> 3 & 7) + std::to_string(m & 7) +
                                  (p.param.byOwner ? "ByOwner" : "");
                         });

// The group of the file a copy replaces, as an ordinary user keeps it: where
// a member of it, as sed -i does; else none of the old group's access goes
// to the copy's group.
struct GroupCase {
  const char* name;
  uid_t folderUid;
  gid_t folderGid;
  mode_t folderMode;
  uid_t fileUid;
  gid_t fileGid;
  mode_t fileMode;
  gid_t copyGid;  // as the copy has it, run as nobody, member of kProject
  mode_t copyMode;
  std::string acl = {};  // system.posix_acl_access of the old file; empty: none
};

void PrintTo(const GroupCase& c, std::ostream* os) { *os << c.name; }

constexpr uid_t kNobody = test::kNobody;
constexpr uid_t kAlice = 4001;    // another user, with a group of her own
constexpr gid_t kProject = 4242;  // a group nobody is a member of, in these runs
constexpr gid_t kOtherGroup = 4243;

// user::rw- user:alice:rw- group::rw- mask::rw- other::---, as the kernel
// stores it: a version, then tag, permissions and id of each entry.
const std::string kAclNamedAlice(
    "\x02\0\0\0"
    "\x01\0\x06\0\xff\xff\xff\xff"
    "\x02\0\x06\0\xa1\x0f\0\0"
    "\x04\0\x06\0\xff\xff\xff\xff"
    "\x10\0\x06\0\xff\xff\xff\xff"
    "\x20\0\0\0\xff\xff\xff\xff",
    44);

class GroupKept : public Output, public testing::WithParamInterface<GroupCase> {};

TEST_P(GroupKept, ByAMemberOfItElseTheCopyGivesTheGroupNothing) {
  const GroupCase& c = GetParam();
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  if (auto why = test::cannotRunAs(kNobody, kNobody, dir_.path())) GTEST_SKIP() << *why;
  const Bytes copy = image(0x0B, 0x66);
  input("in.pcx", copy);
  const std::string folder = dir_.file("d"), out = folder + "/out.pcx";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  test::writeFile(out, kOld);
  ASSERT_EQ(::chown(out.c_str(), c.fileUid, c.fileGid), 0);
  ASSERT_EQ(::chmod(out.c_str(), c.fileMode), 0);
  if (!c.acl.empty() &&
      ::setxattr(out.c_str(), "system.posix_acl_access", c.acl.data(), c.acl.size(), 0) != 0)
    GTEST_SKIP() << "this file system keeps no ACL";
  ASSERT_EQ(::chown(folder.c_str(), c.folderUid, c.folderGid), 0);
  ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
  test::RunOptions asMember = here();
  asMember.uid = asMember.gid = static_cast<int>(kNobody);
  asMember.groups = {static_cast<int>(kProject)};

  RunResult r = run({"in.pcx", "d/out.pcx"}, asMember);
  EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(test::readFile(out), copy);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_gid, c.copyGid);
  EXPECT_EQ(st.st_mode & 07777, c.copyMode);
  EXPECT_EQ(test::listing(folder), (Names{"out.pcx"}));
}

INSTANTIATE_TEST_SUITE_P(
    Causes, GroupKept,
    testing::Values(GroupCase{"member_of_the_files_group", kAlice, kProject, 0775, kAlice, kProject,
                              0660, kProject, 0660},
                    GroupCase{"set_gid_folder_of_another_group", 0, kAlice, 02777, kNobody,
                              kProject, 0660, kProject, 0660},
                    GroupCase{"not_a_member_in_a_set_gid_folder", 0, kAlice, 02777, kNobody,
                              kOtherGroup, 0664, kAlice, 0604},
                    GroupCase{"not_a_member_set_gid_file", 0, 0, 0777, kNobody, kOtherGroup, 02674,
                              kNobody, 0604},
                    // The ACL copied sets the group bits from its mask, and gives its
                    // group entry to the copy's group: both cut again.
                    GroupCase{"not_a_member_with_an_acl", 0, 0, 0777, kNobody, kOtherGroup, 0660,
                              kNobody, 0600, kAclNamedAlice}),
    test::caseName<GroupCase>);

TEST_F(Output, ASignalWhileTheCopyIsCommittedEndsTheRunOnlyOnceItHasItsName) {
  // Held at the rename of the complete copy over the old output and sent
  // SIGTERM there: the commit is one step for the signals, so the run ends
  // by the signal after it, with the copy in place and nothing else left.
  if (auto why = test::Seam::unavailable()) GTEST_SKIP() << *why;
  const Bytes copy = image(0x09, 0x44);
  input("in.pcx", copy);
  test::writeFile(dir_.file("out.pcx"), kOld);
  test::Seam seam;
  const int commit = seam.hold("renameat", 1, {"out.pcx"});
  test::RunOptions options = here();
  options.seam = &seam;
  test::Child child = test::spawnVem({"in.pcx", "out.pcx"}, options);
  const bool held = seam.waitHeld(commit, child);
  if (held) {
    EXPECT_EQ(::kill(child.pid, SIGTERM), 0);
    seam.release(commit);
  }
  RunResult r = test::waitVem(child);
  if (auto why = seam.notLoaded()) GTEST_SKIP() << *why;
  ASSERT_TRUE(held) << "never held at the rename: " << r.out;
  EXPECT_EQ(r.signal, SIGTERM) << "exit status " << r.exitStatus << ", printed:\n" << r.out;
  EXPECT_EQ(test::readFile(dir_.file("out.pcx")), copy);
  EXPECT_EQ(test::listing(dir_.path()), (Names{"in.pcx", "out.pcx"}));
}

TEST_F(Output, AProtectedOutputIsRefusedNotReplaced) {
  // As with a file opened for writing: no write permission, no copy, even
  // though the folder would allow a new file to be renamed over it.
  input("in.pcx", image(0x0A, 0x55));
  test::writeFile(dir_.file("kept.pcx"), kOld);
  test::RunOptions options;
  if (::geteuid() == 0) {  // root may write anything: run as nobody
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
    if (auto why = test::cannotRunAs(test::kNobody, test::kNobody, dir_.path()))
      GTEST_SKIP() << *why;
    ASSERT_EQ(::chown(dir_.file("kept.pcx").c_str(), test::kNobody, test::kNobody), 0);
    options.uid = options.gid = test::kNobody;
  }
  ASSERT_EQ(::chmod(dir_.file("kept.pcx").c_str(), 0444), 0);
  RunResult r = run({"in.pcx", "kept.pcx"}, options);
  EXPECT_EQ(r.out, "vem error : Cannot open kept.pcx for binary Output\n");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(test::readFile(dir_.file("kept.pcx")), kOld);
  EXPECT_EQ(test::listing(dir_.path()), (Names{"in.pcx", "kept.pcx"}));
}

TEST_F(Output, FifoWithNoReaderCanBeInterrupted) {
  input("in.pcx", image(0x05, 0xEE));
  ASSERT_EQ(::mkfifo(dir_.file("out.fifo").c_str(), 0600), 0);
  // Held by the seam at the open, where it would wait for a reader.
  if (auto why = test::Seam::unavailable()) GTEST_SKIP() << *why;
  test::Seam seam;
  const int open = seam.hold("open", 1, {"out.fifo", O_WRONLY});
  test::RunOptions options = here();
  options.seam = &seam;
  test::Child child = test::spawnVem({"in.pcx", "out.fifo"}, options);
  const bool held = seam.waitHeld(open, child);
  ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
  RunResult r = test::waitVem(child);
  if (auto why = seam.notLoaded()) GTEST_SKIP() << *why;
  EXPECT_TRUE(held) << "never held at the open: " << r.out;
  EXPECT_EQ(r.signal, SIGTERM) << "exit status " << r.exitStatus;
  EXPECT_EQ(test::listing(dir_.path()), (Names{"in.pcx", "out.fifo"}));
}

TEST_F(Output, FifoWhoseReaderLeavesIsAWriteError) {
  input("in.pcx", image(0x06, 0x11));  // more than a pipe holds
  ASSERT_EQ(::mkfifo(dir_.file("out.fifo").c_str(), 0600), 0);
  test::Child child = test::spawnVem({"in.pcx", "out.fifo"}, here());
  int reader = ::open(dir_.file("out.fifo").c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  char some[100];
  EXPECT_GT(::read(reader, some, sizeof some), 0);
  ::close(reader);
  RunResult r = test::waitVem(child);
  EXPECT_EQ(r.signal, 0) << "killed by signal " << r.signal;
  EXPECT_EQ(r.exitStatus, 0);
  const std::string tail = "vem error : Cannot write out.fifo\n";
  ASSERT_GE(r.out.size(), tail.size()) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
}

TEST_F(Output, TheFileStandardOutputGoesToIsRefused) {
  input("in.pcx", image(0x07, 0x22));
  struct Case {
    const char* output;
    const char* stdoutFile;
  };
  for (const Case& c : {Case{"out.pcx", "out.pcx"}, Case{"/dev/stdout", "report.txt"}}) {
    SCOPED_TRACE(c.output);
    test::writeFile(dir_.file(c.stdoutFile), kOld);
    test::RunOptions options;
    options.stdoutPath = dir_.file(c.stdoutFile);
    RunResult r = run({"in.pcx", c.output}, options);
    EXPECT_EQ(r.exitStatus, 0);
    // What it printed went to the file, over its first bytes; nothing else.
    const std::string message = std::string("vem error : Cannot open ") + c.output +
                                " for binary Output\n";
    Bytes expected = kOld;
    std::copy(message.begin(), message.end(), expected.begin());
    EXPECT_EQ(test::readFile(dir_.file(c.stdoutFile)), expected);
    std::filesystem::remove(dir_.file(c.stdoutFile));
  }
  EXPECT_EQ(test::listing(dir_.path()), (Names{"in.pcx"}));
}

// Standard output that is a pipe, a socket or a terminal: an output that is
// that same file would put the copy into the report's stream, and is refused
// like a regular file; /dev/null takes both.
TEST_F(Output, TheStreamStandardOutputGoesToIsRefused) {
  input("in.pcx", test::concat({test::makeHeader(0, 0, 1, 1, 2, 2), {0x05, 0xC3, 0x06, 0x0C}}));
  const std::string refused = "vem error : Cannot open /dev/stdout for binary Output\n";
  // A pipe: the test's own capture.
  for (const char* output : {"/dev/stdout", "/dev/fd/1"}) {
    RunResult r = run({"in.pcx", output});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, std::string("vem error : Cannot open ") + output + " for binary Output\n");
  }

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  test::RunOptions onSocket;
  onSocket.stdoutFd = pair[1];
  RunResult r = run({"in.pcx", "/dev/stdout"}, onSocket);
  ::close(pair[1]);
  EXPECT_EQ(r.exitStatus, 0);
  std::string got;
  char some[256];
  for (ssize_t n; (n = ::read(pair[0], some, sizeof some)) > 0;)
    got.append(some, static_cast<std::size_t>(n));
  ::close(pair[0]);
  EXPECT_EQ(got, refused);

  // /dev/null as both: nothing mixes, the run completes.
  test::RunOptions onNull;
  onNull.stdoutPath = "/dev/null";
  EXPECT_EQ(run({"in.pcx", "/dev/null"}, onNull).exitStatus, 1);
  EXPECT_EQ(test::listing(dir_.path()), (Names{"in.pcx"}));
}

// A report that standard output refuses fails the run before the copy takes
// the output name: status 0, the old output as it was (or still none),
// nothing stray, and a note on standard error.
TEST_F(Output, AReportThatCannotBeWrittenLeavesTheOldOutput) {
  input("in.pcx", image(0x21, 0x22));
  const std::string out = dir_.file("out.pcx");
  const std::vector<std::pair<const char*, std::function<int()>>> refusing = {
      {"/dev/full", [] { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); }},
      {"a pipe with no reader",
       [] {
         int ends[2];
         if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
         ::close(ends[0]);
         return ends[1];
       }},
      {"a folder", [this] { return ::open(dir_.path().c_str(), O_RDONLY | O_CLOEXEC); }}};
  for (const auto& [name, open] : refusing) {
    for (bool old : {true, false}) {
      SCOPED_TRACE(std::string(name) + (old ? ", onto an old output" : ", a new output"));
      if (old) test::writeFile(out, kOld);
      test::RunOptions options;
      options.stdoutFd = open();
      ASSERT_GE(options.stdoutFd, 0);
      RunResult r = run({"in.pcx", "out.pcx"}, options);
      ::close(options.stdoutFd);
      EXPECT_EQ(r.exitStatus, 0);
      EXPECT_EQ(r.err, "vem: cannot write standard output\n");
      if (old) {
        EXPECT_EQ(test::readFile(out), kOld);
        EXPECT_EQ(test::listing(dir_.path()), (Names{"in.pcx", "out.pcx"}));
        ASSERT_EQ(::unlink(out.c_str()), 0);
      } else {
        EXPECT_EQ(test::listing(dir_.path()), (Names{"in.pcx"}));
      }
    }
  }
}

TEST_F(Output, TheTerminalStandardOutputGoesToIsRefused) {
  // Small enough for the terminal to take it all: a copy written there
  // would show, not block the run.
  input("in.pcx", test::concat({test::makeHeader(0, 0, 1, 1, 2, 2), {0x05, 0xC3, 0x06, 0x0C}}));

  // A terminal: the far end of a pseudo-terminal, whose line discipline
  // turns each LF into CR LF.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    if (master >= 0) ::close(master);
    GTEST_SKIP() << "no pseudo-terminal here";
  }
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  test::RunOptions onTerminal;
  onTerminal.stdoutFd = terminal;
  RunResult r = run({"in.pcx", "/dev/stdout"}, onTerminal);
  ::close(terminal);
  EXPECT_EQ(r.exitStatus, 0);
  // What the terminal shows: the message alone, its LF made CR LF.
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  std::string shown;
  char some[256];
  for (ssize_t n; (n = ::read(master, some, sizeof some)) > 0;)
    shown.append(some, static_cast<std::size_t>(n));
  ::close(master);
  EXPECT_EQ(shown, "vem error : Cannot open /dev/stdout for binary Output\r\n");
}

// A run written in place, however it ends, leaves the complete copy or
// nothing: a folder that takes no new file (0555) holding nobody's output,
// which vem, run as nobody, writes in place. The folder ends holding the
// output alone.
class ReadOnlyFolder : public Output {
 protected:
  void SetUp() override {
    if (::geteuid() == 0) {
      ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    }
    if (auto why = test::cannotRunAs(kNobody, kNobody, dir_.path())) GTEST_SKIP() << *why;
    input("in.pcx", copy_);
    ASSERT_EQ(::mkdir(folder_.c_str(), 0755), 0);
    made_ = true;
    test::writeFile(out_, kOld);
    ASSERT_EQ(::chown(out_.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(folder_.c_str(), 0555), 0);
    asNobody_.uid = asNobody_.gid = kNobody;
  }

  void TearDown() override {
    if (made_ && !IsSkipped()) {
      EXPECT_EQ(test::listing(folder_), (Names{"out.pcx"}));
    }
    if (made_) ::chmod(folder_.c_str(), 0755);
    Output::TearDown();
  }

  const Bytes copy_ = image(0x08, 0x33);
  const std::string folder_ = dir_.file("ro");
  const std::string out_ = folder_ + "/out.pcx";
  test::RunOptions asNobody_ = here();
  bool made_ = false;
};

TEST_F(ReadOnlyFolder, CompletesOverALongerOldOutput) {
  test::writeFile(out_, test::repeat(0x5A, 400000));
  RunResult done = run({"in.pcx", "ro/out.pcx"}, asNobody_);
  EXPECT_EQ(done.exitStatus, 1) << done.out;
  EXPECT_EQ(test::readFile(out_), copy_);
}

TEST_F(ReadOnlyFolder, FileSizeLimitMidCopyLeavesItEmpty) {
  test::RunOptions limited = asNobody_;
  limited.fileSizeLimit = 100000;
  RunResult failed = run({"in.pcx", "ro/out.pcx"}, limited);
  EXPECT_EQ(failed.exitStatus, 0);
  EXPECT_NE(failed.out.find("vem error : Cannot write ro/out.pcx\n"), std::string::npos)
      << failed.out;
  EXPECT_EQ(test::readFile(out_), Bytes{}) << "a partial copy was left";
}

// By each signal whose default ends the process.
class ReadOnlyFolderInterrupted : public ReadOnlyFolder,
                                  public testing::WithParamInterface<test::EndingSignal> {};

TEST_P(ReadOnlyFolderInterrupted, MidCopyLeavesItEmpty) {
  const int sig = GetParam().number;
  test::Child child = startOnFifo(copy_, "ro/out.pcx", asNobody_);
  // Killed once some of the copy is in the output.
  struct stat st {};
  EXPECT_EQ(::stat(out_.c_str(), &st), 0);
  EXPECT_GE(st.st_size, 65536) << "nothing written before the signal";
  ASSERT_EQ(::kill(child.pid, sig), 0);
  closeWriter();
  RunResult r = test::waitVem(child);
  EXPECT_EQ(r.signal, sig) << "exit status " << r.exitStatus << ", printed:\n" << r.out;
  EXPECT_EQ(test::readFile(out_), Bytes{}) << "a partial copy was left";
}

INSTANTIATE_TEST_SUITE_P(Signals, ReadOnlyFolderInterrupted,
                         testing::ValuesIn(test::endingSignals()),
                         test::caseName<test::EndingSignal>);

TEST_F(ReadOnlyFolder, InterruptedWaitingForTheLockLeavesTheCopyBefore) {
  // A run that has not got the lock has not touched the output: ended
  // while it waits (held by the seam at the lock's call), it leaves the
  // complete copy that the run before it made.
  if (auto why = test::Seam::unavailable()) GTEST_SKIP() << *why;
  RunResult first = run({"in.pcx", "ro/out.pcx"}, asNobody_);
  EXPECT_EQ(first.exitStatus, 1) << first.out;
  test::Seam seam;
  const int lock = seam.hold("flock", 1, {"out.pcx", LOCK_EX});
  test::RunOptions held = asNobody_;
  held.seam = &seam;
  test::Child child = test::spawnVem({"in.pcx", "ro/out.pcx"}, held);
  const bool waiting = seam.waitHeld(lock, child);
  if (waiting) {
    EXPECT_EQ(::kill(child.pid, SIGTERM), 0);
  }
  RunResult r = test::waitVem(child);
  if (auto why = seam.notLoaded()) GTEST_SKIP() << *why;
  EXPECT_TRUE(waiting) << "never held at the lock: " << r.out;
  EXPECT_EQ(r.signal, SIGTERM) << "exit status " << r.exitStatus << ", printed:\n" << r.out;
  EXPECT_EQ(test::readFile(out_), copy_) << "the other run's copy was cut";
}

// Whether the kernel lists pid blocked on a flock (/proc/locks marks a
// waiter "->"), asked until it is or pid has ended: which comes first is not
// up to timing, as a run that waits waits until the lock is let go.
bool blockedOnFlock(int pid) {
  for (;;) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
      std::istringstream fields(line);
      std::string number, arrow, kind, mode, access, owner;
      if (fields >> number >> arrow >> kind >> mode >> access >> owner && arrow == "->" &&
          kind == "FLOCK" && owner == std::to_string(pid))
        return true;
    }
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid == pid)
      return false;
    std::this_thread::yield();
  }
}

TEST_F(ReadOnlyFolder, WaitsForAnotherRunsLockThenWritesItsCopy) {
  if (!std::filesystem::exists("/proc/locks")) GTEST_SKIP() << "needs /proc/locks";
  const int other = ::open(out_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  test::Child child = test::spawnVem({"in.pcx", "ro/out.pcx"}, asNobody_);
  const bool waited = blockedOnFlock(child.pid);
  ::close(other);
  RunResult r = test::waitVem(child);
  EXPECT_TRUE(waited) << "did not wait for the other run's lock: " << r.out;
  EXPECT_EQ(r.exitStatus, 1) << r.out;
  EXPECT_EQ(test::readFile(out_), copy_);
}

TEST_F(ReadOnlyFolder, ANameSwappedBeforeTheOpenIsLeftAlone) {
  // Another file takes the name between the run finding the output and
  // opening it by name (generic systems; Linux opens the very file found
  // through /proc): it was never checked for writing, and is left alone.
  if (VEM_LINUX_OUTPUTS != 0 || test::Seam::unavailable())
    GTEST_SKIP() << "the open by name is the generic systems' (with the preload seam)";
  const std::string other = dir_.file("other.pcx");
  const Bytes otherBytes = test::repeat(0x6B, 3000);
  test::writeFile(other, otherBytes);
  ASSERT_EQ(::chown(other.c_str(), kNobody, kNobody), 0);
  test::Seam seam;
  // The open by name, once the new file was refused.
  const int open = seam.hold("openat", 1, {"out.pcx", O_WRONLY});
  test::RunOptions held = asNobody_;
  held.seam = &seam;
  test::Child child = test::spawnVem({"in.pcx", "ro/out.pcx"}, held);
  const bool reached = seam.waitHeld(open, child);
  if (reached) {
    EXPECT_EQ(::rename(other.c_str(), out_.c_str()), 0);
    seam.release(open);
  }
  RunResult r = test::waitVem(child);
  if (auto why = seam.notLoaded()) GTEST_SKIP() << *why;
  EXPECT_TRUE(reached) << "never held at the open: " << r.out;
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "vem error : Cannot open ro/out.pcx for binary Output\n");
  EXPECT_EQ(test::readFile(out_), otherBytes) << "the file swapped in was written";
}

TEST_F(ReadOnlyFolder, ReadErrorMidCopyLeavesItEmpty) {
  // The input's third read fails: by then a block of the copy is out.
  if (auto why = test::Seam::unavailable()) GTEST_SKIP() << *why;
  test::Seam seam;
  seam.fail("read", 3, EIO, {"in.pcx"});
  test::RunOptions failing = asNobody_;
  failing.seam = &seam;
  RunResult r = run({"in.pcx", "ro/out.pcx"}, failing);
  if (auto why = seam.notLoaded()) GTEST_SKIP() << *why;
  EXPECT_TRUE(seam.fired(0)) << "the input was read fewer times";
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_NE(r.out.find("vem error : Cannot read in.pcx\n"), std::string::npos) << r.out;
  EXPECT_EQ(test::readFile(out_), Bytes{}) << "a partial copy was left";
}

class LinkRace : public Output, public testing::WithParamInterface<bool> {};

TEST_P(LinkRace, ALinkToTheInputAppearingUnderTheOutputNameNeverTouchesTheInput) {
  // A hard link to the input slips under the output name while vem starts:
  // whether refused or not, the input keeps its bytes. In a folder that
  // takes new files the name flips between absent and the link; in a
  // read-only one, where vem writes in place, between an output vem may write
  // and the link, the input itself writable by vem's user.
  const bool readOnly = GetParam();
  const int nobody = test::kNobody;
  if (readOnly && ::geteuid() != 0) GTEST_SKIP() << "needs root to run vem as another user";
  const std::string in = input("in.pcx", image(0x09, 0x44));
  const std::string folder = readOnly ? dir_.file("ro") : dir_.path();
  const std::string out = folder + "/out.pcx";
  const std::string decoy = folder + "/decoy.pcx", next = folder + "/next.pcx";
  test::RunOptions options = here();
  if (readOnly) {
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    if (auto why = test::cannotRunAs(nobody, nobody, dir_.path())) GTEST_SKIP() << *why;
    ASSERT_EQ(::chown(in.c_str(), nobody, nobody), 0);
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    test::writeFile(decoy, kOld);
    ASSERT_EQ(::chown(decoy.c_str(), nobody, nobody), 0);
    ASSERT_EQ(::link(decoy.c_str(), out.c_str()), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    options.uid = options.gid = nobody;
  }
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    while (!stop) {
      if (readOnly) {
        // Each by a rename over the name, so that it is never absent.
        if (::link(in.c_str(), next.c_str()) == 0) ::rename(next.c_str(), out.c_str());
        if (::link(decoy.c_str(), next.c_str()) == 0) ::rename(next.c_str(), out.c_str());
      } else {
        if (::link(in.c_str(), out.c_str()) != 0) {
          // The name holds vem's copy: removed all the same.
        }
        ::unlink(out.c_str());
      }
    }
  });
  const auto original = test::readFile(in);
  const std::string output = readOnly ? "ro/out.pcx" : "out.pcx";
  for (int i = 0; i < 300; ++i) {
    RunResult r = run({"in.pcx", output}, options);
    // A name that is the input at one look and gone, or another file, at the
    // next is refused either way: as the input, or as an output that cannot
    // be opened.
    if (r.exitStatus != 1 && r.out != "vem error : InputFile and OutpufFile must be different\n" &&
        r.out != "vem error : Cannot open " + output + " for binary Output\n") {
      ADD_FAILURE() << "run " << i << ": status " << r.exitStatus << ", " << r.out << r.err;
      break;
    }
    if (test::readFile(in) != original) {
      ADD_FAILURE() << "the input changed on run " << i;
      break;
    }
  }
  stop = true;
  flipper.join();
  if (readOnly) ::chmod(folder.c_str(), 0755);
}

INSTANTIATE_TEST_SUITE_P(Folders, LinkRace, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) {
                           return std::string(p.param ? "ReadOnlyFolder" : "WritableFolder");
                         });

}  // namespace
}  // namespace vem
