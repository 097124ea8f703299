// Outputs in the corners: why no new file can be made or kept beside the
// output (and what is then written in place or refused), links the kernel
// would not follow and /dev/fd names, ACLs, extended attributes and file
// capabilities, two runs onto one in-place output, SIGKILL, standard output
// that is the input or closed, no /proc, and an overlay's two names of one
// file.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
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
using test::Names;
using test::RunResult;

// Linux outputs (unnamed new files, references, attributes), or the generic
// POSIX ones.
constexpr bool kLinuxOutputs = VEM_LINUX_OUTPUTS != 0;
using test::kNobody;

// A normal header, so that the copy is the input byte for byte; 300 kB of
// image data, more than the file-size limit the failing runs get.
Bytes image(std::uint8_t pixel) { return test::bigImage(pixel); }

const Bytes& kOld = test::kOldOutput;

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

bool root() { return ::geteuid() == 0; }

// Why vem cannot be run as nobody in folder, or empty: root is needed, and
// nobody must be able to enter the folder.
std::string cannotRunAsNobody(const std::string& folder) {
  return test::cannotRunAs(kNobody, kNobody, folder).value_or("");
}

// Undoes, in reverse order, whatever a test set up outside its scratch
// folder or that would stop the folder's removal; also when it fails.
class Undo {
 public:
  ~Undo() {
    for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) (*step)();
  }
  void add(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

bool setInodeFlag(const std::string& path, int flag, bool on) {
  int f = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (f < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(f, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | flag : flags & ~flag;
  ok = ok && ::ioctl(f, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(f);
  return ok;
}

// ---------------------------------------------------------------------------
// Why no new file can be made or kept beside the output, and folders where
// one can be for all that.

// Created: no output before, and the copy made under its name.
enum class Expect { InPlace, NewFile, Refused, Created };

class NoNewFile;

struct NoNewFileCase {
  const char* name;
  // Makes folder d holding the output (named by the fixture) with kOld, and
  // says whom to run as; an empty string, or the reason to skip.
  std::string (NoNewFile::*setUp)();
  Expect expect;
};

void PrintTo(const NoNewFileCase& c, std::ostream* os) { *os << c.name; }

class NoNewFile : public test::InFolder, public testing::WithParamInterface<NoNewFileCase> {
 public:
  std::string noPermission() {
    makeFolder(0755);
    if (std::string why = cannotRunAsNobody(folder_); !why.empty()) return why;
    chownOut(kNobody);
    if (::chmod(folder_.c_str(), 0555) != 0) return "cannot make the folder read-only";
    undo_.add([this] { ::chmod(folder_.c_str(), 0755); });
    runAs(kNobody);
    return "";
  }

  std::string appendOnlyFolder() {
    if (!kLinuxOutputs) return "generic POSIX builds do not read Linux inode flags";
    if (!root()) return "needs root for chattr +a";
    makeFolder(0755);
    if (!setInodeFlag(folder_, FS_APPEND_FL, true)) {
      return "this file system has no append-only flag";
    }
    undo_.add([this] { setInodeFlag(folder_, FS_APPEND_FL, false); });
    return "";
  }

  std::string newOutputInAppendOnlyFolder() {
    if (!kLinuxOutputs) return "generic POSIX builds do not read Linux inode flags";
    if (!root()) return "needs root for chattr +a";
    makeFolder(0755);
    std::filesystem::remove(out_);
    if (!setInodeFlag(folder_, FS_APPEND_FL, true))
      return "this file system has no append-only flag";
    undo_.add([this] { setInodeFlag(folder_, FS_APPEND_FL, false); });
    return "";
  }

  // Append-only and unreadable: its flag is read through the descriptor
  // that may only search it.
  std::string newOutputInUnreadableAppendOnlyFolderAsNobody() {
    if (!kLinuxOutputs) return "generic POSIX builds do not read Linux inode flags";
    if (!root()) return "needs root for chattr +a";
    ::chmod(dir_.path().c_str(), 0755);
    makeFolder(0733);
    if (std::string why = cannotRunAsNobody(dir_.path()); !why.empty()) return why;
    std::filesystem::remove(out_);
    if (!setInodeFlag(folder_, FS_APPEND_FL, true))
      return "this file system has no append-only flag";
    undo_.add([this] { setInodeFlag(folder_, FS_APPEND_FL, false); });
    runAs(kNobody);
    return "";
  }

  std::string immutableFolder() {
    if (!root()) return "needs root for chattr +i";
    makeFolder(0755);
    if (!setInodeFlag(folder_, FS_IMMUTABLE_FL, true))
      return "this file system has no immutable flag";
    undo_.add([this] { setInodeFlag(folder_, FS_IMMUTABLE_FL, false); });
    return "";
  }

  // Write and search but no read: the folder cannot be opened for listing.
  std::string unreadableFolderAsNobody() {
    ::chmod(dir_.path().c_str(), 0755);
    makeFolder(0733);
    if (std::string why = cannotRunAsNobody(dir_.path()); !why.empty()) return why;
    chownOut(kNobody);
    runAs(kNobody);
    return "";
  }

  // vem starts in a folder below one that nobody may not search: the path
  // the kernel records for the output leads nowhere for it, its own
  // relative name does.
  std::string unsearchableWorkingPathAsNobody() {
    ::chmod(dir_.path().c_str(), 0755);
    if (std::string why = cannotRunAsNobody(dir_.path()); !why.empty()) return why;
    const std::string gate = dir_.file("gate"), work = gate + "/work";
    if (::mkdir(gate.c_str(), 0700) != 0 || ::mkdir(work.c_str(), 0777) != 0 ||
        ::chmod(work.c_str(), 0777) != 0)
      return "cannot make the folders";
    folder_ = work + "/d";
    out_ = folder_ + "/" + outName_;
    if (::mkdir(folder_.c_str(), 0755) != 0) return "cannot make the folder";
    test::writeFile(out_, kOld);
    if (::chown(folder_.c_str(), kNobody, kNobody) != 0) return "cannot hand the folder over";
    chownOut(kNobody);
    runAs(kNobody);
    options_.cwd = work;
    inArg_ = dir_.file("in.pcx");
    return "";
  }

  // Root may take any name from a sticky folder: the copy replaces it.
  std::string stickyFolderOtherOwnerAsRoot() {
    if (!root()) return "needs root to own neither the folder nor the file";
    makeFolder(01777);
    chownOut(kNobody);
    if (::chown(folder_.c_str(), kNobody, kNobody) != 0 || ::chmod(folder_.c_str(), 01777) != 0)
      return "cannot hand the folder over";
    return "";
  }

  std::string stickyFolderOtherOwner() {
    makeFolder(01777);
    ::chmod(dir_.path().c_str(), 0755);
    if (std::string why = cannotRunAsNobody(folder_); !why.empty()) return why;
    ::chmod(out_.c_str(), 0666);  // root's file, which nobody may write
    runAs(kNobody);
    return "";
  }

  // The folder's owner may take another user's name from it: the copy
  // replaces it.
  std::string stickyFolderOwnedByTheUser() {
    makeFolder(01777);
    ::chmod(dir_.path().c_str(), 0755);
    if (std::string why = cannotRunAsNobody(folder_); !why.empty()) return why;
    if (::chown(folder_.c_str(), kNobody, kNobody) != 0 || ::chmod(folder_.c_str(), 01777) != 0)
      return "cannot hand the folder over";
    ::chmod(out_.c_str(), 0666);  // root's file, which nobody may write
    runAs(kNobody);
    return "";
  }

  // A file bind-mounted over the output's name, from the same file system
  // (told by its mount, Linux) or from another (told by its device).
  std::string bindMountedOutput() {
    if (!kLinuxOutputs) return "generic POSIX builds tell a mount over a name by its device alone";
    return bindMount(dir_.path());
  }

  std::string bindMountedFromAnotherFileSystem() {
    if (!root()) return "needs root to mount a file system";
    const std::string other = dir_.file("other");
    ::mkdir(other.c_str(), 0755);
    if (::mount("vem-test", other.c_str(), "tmpfs", 0, "size=2m") != 0)
      return "cannot mount a tmpfs here";
    undo_.add([other] { ::umount2(other.c_str(), MNT_DETACH); });
    return bindMount(other);
  }

  // chattr +a or +i on the output itself: neither written nor replaced.
  std::string appendOnlyOutput() { return flaggedOutput(FS_APPEND_FL); }
  std::string immutableOutput() { return flaggedOutput(FS_IMMUTABLE_FL); }

  std::string longName() {
    outName_ = std::string(246, 'n') + ".pcx";  // 250 bytes
    makeFolder(0755);
    return "";
  }

  std::string noInodeLeft() {
    if (!root()) return "needs root to mount a small file system";
    makeFolder(0755);
    std::filesystem::remove(out_);
    if (::mount("vem-test", folder_.c_str(), "tmpfs", 0, "size=2m,nr_inodes=6") != 0)
      return "cannot mount a tmpfs here";
    undo_.add([this] { ::umount2(folder_.c_str(), MNT_DETACH); });
    test::writeFile(out_, kOld);
    ::mkdir((folder_ + "/fill").c_str(), 0755);
    extra_ = {"fill"};
    for (int i = 0; i < 100; ++i) {
      int f = ::open((folder_ + "/fill/" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0600);
      if (f < 0) break;
      ::close(f);
    }
    return "";
  }

 protected:
  void makeFolder(mode_t mode) {
    folder_ = dir_.file("d");
    out_ = folder_ + "/" + outName_;
    ASSERT_EQ(::mkdir(folder_.c_str(), 0755), 0);
    test::writeFile(out_, kOld);
    ASSERT_EQ(::chmod(folder_.c_str(), mode), 0);
  }
  void chownOut(uid_t uid) { ASSERT_EQ(::chown(out_.c_str(), uid, uid), 0); }
  std::string bindMount(const std::string& targetFolder) {
    if (!root()) return "needs root to bind-mount a file";
    makeFolder(0755);
    const std::string target = targetFolder + "/target.pcx";
    test::writeFile(target, kOld);
    if (::mount(target.c_str(), out_.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return "cannot bind-mount a file here";
    undo_.add([this] { ::umount2(out_.c_str(), MNT_DETACH); });
    return "";
  }
  std::string flaggedOutput(int flag) {
    if (!kLinuxOutputs) return "generic POSIX builds do not read Linux inode flags";
    if (!root()) return "needs root for chattr +a and +i";
    makeFolder(0755);
    if (!setInodeFlag(out_, flag, true)) return "this file system has no such flag";
    undo_.add([this, flag] { setInodeFlag(out_, flag, false); });
    return "";
  }
  void runAs(int uid) {
    ::chmod(dir_.path().c_str(), 0755);
    options_.uid = options_.gid = uid;
  }

  std::string outName_ = "out.pcx";
  std::string inArg_ = "in.pcx";  // as vem is given it
  std::string folder_, out_;
  Names extra_;
  test::RunOptions options_;
  Undo undo_;
};

TEST_P(NoNewFile, WritesInPlaceOnlyWhereTheFolderRefusesAndNeverLeavesAPartialOrStrayFile) {
  const NoNewFileCase& c = GetParam();
  const std::string skip = (this->*c.setUp)();
  if (!skip.empty()) GTEST_SKIP() << skip;
  const Bytes copy = image(0x11);
  input("in.pcx", copy);
  Names names = extra_;
  names.push_back(outName_);
  std::sort(names.begin(), names.end());
  const std::string arg = "d/" + outName_;
  const std::string cannotOpen = "vem error : Cannot open " + arg + " for binary Output\n";
  const bool created = c.expect == Expect::Created;

  test::RunOptions limited = options_;
  limited.fileSizeLimit = 100000;
  RunResult failed = run({inArg_, arg}, limited);
  EXPECT_EQ(failed.exitStatus, 0);
  if (c.expect == Expect::Refused) {
    EXPECT_EQ(failed.out, cannotOpen);
  }
  if (created) {
    EXPECT_EQ(test::listing(folder_), extra_) << "after a failed run";
  } else {
    EXPECT_EQ(test::readFile(out_), c.expect == Expect::InPlace ? Bytes{} : kOld)
        << "after a failed run";
    EXPECT_EQ(test::listing(folder_), names);
    // Written back only where the run changed it: an immutable output cannot be.
    if (test::readFile(out_) != kOld) test::writeFile(out_, kOld);
  }

  const ino_t before = inodeOf(out_);
  RunResult done = run({inArg_, arg}, options_);
  if (c.expect == Expect::Refused) {
    EXPECT_EQ(done.exitStatus, 0);
    EXPECT_EQ(done.out, cannotOpen);
    EXPECT_EQ(test::readFile(out_), kOld);
  } else {
    EXPECT_EQ(done.exitStatus, 1) << done.out;
    EXPECT_EQ(test::readFile(out_), copy);
  }
  EXPECT_EQ(inodeOf(out_) != before, c.expect == Expect::NewFile || created);
  EXPECT_EQ(test::listing(folder_), names);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, NoNewFile,
    testing::Values(
        NoNewFileCase{"no_permission", &NoNewFile::noPermission, Expect::InPlace},
        NoNewFileCase{"append_only_folder", &NoNewFile::appendOnlyFolder, Expect::InPlace},
        NoNewFileCase{"sticky_folder_other_owner", &NoNewFile::stickyFolderOtherOwner,
                      Expect::InPlace},
        NoNewFileCase{"sticky_folder_other_owner_as_root", &NoNewFile::stickyFolderOtherOwnerAsRoot,
                      Expect::NewFile},
        NoNewFileCase{"sticky_folder_owned_by_the_user", &NoNewFile::stickyFolderOwnedByTheUser,
                      Expect::NewFile},
        NoNewFileCase{"new_output_in_append_only_folder", &NoNewFile::newOutputInAppendOnlyFolder,
                      Expect::Created},
        NoNewFileCase{"new_output_in_unreadable_append_only_folder_as_nobody",
                      &NoNewFile::newOutputInUnreadableAppendOnlyFolderAsNobody, Expect::Created},
        NoNewFileCase{"immutable_folder", &NoNewFile::immutableFolder, Expect::InPlace},
        NoNewFileCase{"unreadable_folder_as_nobody", &NoNewFile::unreadableFolderAsNobody,
                      Expect::NewFile},
        NoNewFileCase{"unsearchable_working_path_as_nobody",
                      &NoNewFile::unsearchableWorkingPathAsNobody, Expect::NewFile},
        NoNewFileCase{"bind_mounted_output", &NoNewFile::bindMountedOutput, Expect::InPlace},
        NoNewFileCase{"bind_mounted_from_another_file_system",
                      &NoNewFile::bindMountedFromAnotherFileSystem, Expect::InPlace},
        NoNewFileCase{"append_only_output", &NoNewFile::appendOnlyOutput, Expect::Refused},
        NoNewFileCase{"immutable_output", &NoNewFile::immutableOutput, Expect::Refused},
        NoNewFileCase{"name_of_250_bytes", &NoNewFile::longName, Expect::NewFile},
        NoNewFileCase{"no_inode_left", &NoNewFile::noInodeLeft, Expect::Refused}),
    test::caseName<NoNewFileCase>);

// ---------------------------------------------------------------------------
// A call that fails where it seldom does, made to by the preload seam: the
// fallback after it, or an error that leaves the old output and no stray file.

struct FailedCallCase {
  const char* name;
  const char* function;  // its first call fails
  int error;
  bool replaced;          // the copy replaces the old output; else "Cannot replace"
  bool linuxOnly;         // a call that only the Linux outputs make first
  test::SeamMatch match;  // which of its calls
};

void PrintTo(const FailedCallCase& c, std::ostream* os) { *os << c.name; }

class FailedCall : public test::InFolder, public testing::WithParamInterface<FailedCallCase> {};
class NoChmod : public test::InFolder {};
class FailedCommit : public test::InFolder {};

TEST_P(FailedCall, FallsBackOrLeavesTheOldOutput) {
  const FailedCallCase& c = GetParam();
  if (c.linuxOnly && !kLinuxOutputs) GTEST_SKIP() << "a call of the Linux outputs";
  if (auto why = test::Seam::unavailable()) GTEST_SKIP() << *why;
  const Bytes copy = image(0x12);
  input("in.pcx", copy);
  const std::string out = dir_.file("out.pcx");
  test::writeFile(out, kOld);
  const ino_t before = inodeOf(out);
  test::Seam seam;
  seam.fail(c.function, 1, c.error, c.match);
  test::RunOptions options;
  options.seam = &seam;
  RunResult r = run({"in.pcx", "out.pcx"}, options);
  if (auto why = seam.notLoaded()) GTEST_SKIP() << *why;
  EXPECT_TRUE(seam.fired(0)) << "no call of " << c.function;
  if (c.replaced) {
    EXPECT_EQ(r.exitStatus, 1) << r.out;
    EXPECT_EQ(test::readFile(out), copy);
    EXPECT_NE(inodeOf(out), before) << "written in place";
  } else {
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_NE(r.out.find("vem error : Cannot replace out.pcx\n"), std::string::npos) << r.out;
    EXPECT_EQ(test::readFile(out), kOld);
  }
  EXPECT_EQ(test::listing(dir_.path()), (Names{"in.pcx", "out.pcx"}));
}

INSTANTIATE_TEST_SUITE_P(
    Calls, FailedCall,
    testing::Values(
        // Naming the unnamed copy by its descriptor needs a capability an
        // ordinary user lacks (ENOENT), or is refused in a container (EPERM):
        // named through /proc instead.
        FailedCallCase{"first_linkat_eperm", "linkat", EPERM, true, true, {"", AT_EMPTY_PATH}},
        FailedCallCase{"first_linkat_enoent", "linkat", ENOENT, true, true, {"", AT_EMPTY_PATH}},
        // No unnamed file on this file system: a named one, renamed as well.
        FailedCallCase{"no_unnamed_file", "openat", EOPNOTSUPP, true, true, {"", O_TMPFILE}},
        FailedCallCase{"rename_fails", "renameat", EIO, false, false, {"out.pcx"}},
        // A sandbox whose filter predates faccessat2 refuses the check of
        // the old output's permission: the open tells instead.
        FailedCallCase{"faccessat2_eperm", "faccessat2", EPERM, true, false, {"out.pcx"}},
        FailedCallCase{"faccessat2_enosys", "faccessat2", ENOSYS, true, false, {"out.pcx"}}),
    test::caseName<FailedCallCase>);

// NFS and FUSE report a failed write-back at the close: the copy may have
// lost writes, and does not replace the old output.
TEST_F(FailedCommit, ACloseOfTheCopyThatFailsLeavesTheOldOutput) {
  if (auto why = test::Seam::unavailable()) GTEST_SKIP() << *why;
  input("in.pcx", image(0x14));
  const std::string out = dir_.file("out.pcx");
  test::writeFile(out, kOld);
  test::Seam seam;
  // The copy: unnamed where the system makes it so (/proc names it "#"
  // and its inode number), else under its hidden name.
  seam.failEvery("close", EIO, {"#*"});
  seam.failEvery("close", EIO, {".out.pcx.*"});
  test::RunOptions options;
  options.seam = &seam;
  RunResult r = run({"in.pcx", "out.pcx"}, options);
  if (auto why = seam.notLoaded()) GTEST_SKIP() << *why;
  EXPECT_TRUE(seam.fired(0) || seam.fired(1)) << "no close of the copy";
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_NE(r.out.find("vem error : Cannot write out.pcx\n"), std::string::npos) << r.out;
  EXPECT_EQ(test::readFile(out), kOld);
  EXPECT_EQ(test::listing(dir_.path()), (Names{"in.pcx", "out.pcx"}));
}

// No old output: a copy that cannot take its name was not written, and
// nothing is left.
TEST_F(FailedCommit, ANewOutputThatCannotBeNamedIsNotWritten) {
  if (auto why = test::Seam::unavailable()) GTEST_SKIP() << *why;
  input("in.pcx", image(0x15));
  test::Seam seam;
  seam.failEvery("renameat", EIO, {"out.pcx"});
  test::RunOptions options;
  options.seam = &seam;
  RunResult r = run({"in.pcx", "out.pcx"}, options);
  if (auto why = seam.notLoaded()) GTEST_SKIP() << *why;
  EXPECT_TRUE(seam.fired(0)) << "no rename of the copy";
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_NE(r.out.find("vem error : Cannot write out.pcx\n"), std::string::npos) << r.out;
  EXPECT_EQ(test::listing(dir_.path()), (Names{"in.pcx"}));
}

// A file system without chmod (FAT through FUSE answers ENOSYS): the copy,
// made private, replaces an old output whose mode it does not widen, and is
// not made where it would (a write-only old file).
TEST_F(NoChmod, TheCopyReplacesTheOldOutputOnlyWhereItsModeIsNoWider) {
  if (auto why = test::Seam::unavailable()) GTEST_SKIP() << *why;
  const Bytes copy = image(0x13);
  input("in.pcx", copy);
  const std::string out = dir_.file("out.pcx");
  for (mode_t oldMode : {mode_t{0644}, mode_t{0200}}) {
    SCOPED_TRACE(oldMode);
    test::writeFile(out, kOld);
    ASSERT_EQ(::chmod(out.c_str(), oldMode), 0);
    test::Seam seam;
    seam.failEvery("fchmod", ENOSYS);
    test::RunOptions options;
    options.seam = &seam;
    RunResult r = run({"in.pcx", "out.pcx"}, options);
    if (auto why = seam.notLoaded()) GTEST_SKIP() << *why;
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    if (oldMode == 0644) {
      EXPECT_EQ(r.exitStatus, 1) << r.out;
      EXPECT_EQ(test::readFile(out), copy);
      EXPECT_EQ(st.st_mode & 07777 & ~oldMode, 0u) << "wider than the old file";
    } else {
      EXPECT_EQ(r.exitStatus, 0);
      EXPECT_EQ(r.out, "vem error : Cannot open out.pcx for binary Output\n");
      EXPECT_EQ(st.st_mode & 07777, oldMode);
      ASSERT_EQ(::chmod(out.c_str(), 0644), 0);
      EXPECT_EQ(test::readFile(out), kOld);
    }
    EXPECT_EQ(test::listing(dir_.path()), (Names{"in.pcx", "out.pcx"}));
  }
}

// ---------------------------------------------------------------------------
// Links and /dev/fd names.

class Links : public test::InFolder {
 protected:
  // A descriptor that vem inherits, as the shell's 3> gives it.
  int inherited(int opened) {
    EXPECT_GE(opened, 0);
    fds_.push_back(opened);
    return opened;
  }
  void TearDown() override {
    for (int f : fds_) ::close(f);
    InFolder::TearDown();
  }
  std::vector<int> fds_;
};

TEST_F(Links, AProtectedSymlinkIsRefusedAsTheKernelRefusesIt) {
  if (!kLinuxOutputs) GTEST_SKIP() << "links are followed by name on generic POSIX systems";
  if (!root()) GTEST_SKIP() << "needs root to set fs.protected_symlinks";
  const std::string setting = "/proc/sys/fs/protected_symlinks";
  const auto old = test::readFile(setting);
  if (!old) GTEST_SKIP() << "no " << setting;
  Undo undo;
  test::writeFile(setting, {'1', '\n'});
  undo.add([&] { test::writeFile(setting, *old); });
  ASSERT_EQ(test::readFile(setting), (Bytes{'1', '\n'}));

  input("in.pcx", image(0x21));
  const std::string victim = dir_.file("victim.pcx");
  test::writeFile(victim, kOld);
  const std::string shared = dir_.file("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (shared + "/x").c_str()), 0);
  ASSERT_EQ(::lchown((shared + "/x").c_str(), kNobody, kNobody), 0);

  RunResult r = run({"in.pcx", "shared/x"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "vem error : Cannot open shared/x for binary Output\n");
  EXPECT_EQ(test::readFile(victim), kOld);
  EXPECT_EQ(test::listing(shared), (Names{"x"}));
}

TEST_F(Links, TwoRelativeHopsAcrossFoldersLeadToTheTargetWhichIsReplaced) {
  // Each link's target is taken from the folder of the link that holds it.
  const Bytes copy = image(0x24);
  input("in.pcx", copy);
  ASSERT_EQ(::mkdir(dir_.file("a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir_.file("b").c_str(), 0755), 0);
  const std::string target = dir_.file("b/target.pcx");
  test::writeFile(target, kOld);
  ASSERT_EQ(::symlink("../b/l2", dir_.file("a/l1").c_str()), 0);
  ASSERT_EQ(::symlink("target.pcx", dir_.file("b/l2").c_str()), 0);
  const ino_t before = inodeOf(target);
  RunResult r = run({"in.pcx", "a/l1"});
  EXPECT_EQ(r.exitStatus, 1) << r.out;
  EXPECT_EQ(test::readFile(target), copy);
  EXPECT_NE(inodeOf(target), before) << "written in place, not replaced";
  struct stat st {};
  EXPECT_TRUE(::lstat(dir_.file("a/l1").c_str(), &st) == 0 && S_ISLNK(st.st_mode));
  EXPECT_TRUE(::lstat(dir_.file("b/l2").c_str(), &st) == 0 && S_ISLNK(st.st_mode));
  EXPECT_EQ(test::listing(dir_.file("a")), (Names{"l1"}));
  EXPECT_EQ(test::listing(dir_.file("b")), (Names{"l2", "target.pcx"}));
}

TEST_F(Links, ANameSwappedForALinkToTheSameFileMidRunKeepsTheLink) {
  // The run is held once it has found the output and before it checks that
  // the name leads to it; meanwhile the name becomes a link to the same
  // file under another name. The link is a link the user made: kept, and
  // the file it leads to replaced.
  if (!kLinuxOutputs) GTEST_SKIP() << "the held call is one of the Linux outputs";
  if (auto why = test::Seam::unavailable()) GTEST_SKIP() << *why;
  const Bytes copy = image(0x25);
  input("in.pcx", copy);
  const std::string out = dir_.file("out.pcx"), real = dir_.file("real.pcx");
  test::writeFile(out, kOld);
  test::Seam seam;
  const int check = seam.hold("fstatat", 1, {"out.pcx"});
  test::RunOptions options;
  options.cwd = dir_.path();
  options.seam = &seam;
  test::Child child = test::spawnVem({"in.pcx", "out.pcx"}, options);
  const bool held = seam.waitHeld(check, child);
  if (held) {
    EXPECT_EQ(::link(out.c_str(), real.c_str()), 0);
    EXPECT_EQ(::symlink("real.pcx", dir_.file("swap").c_str()), 0);
    EXPECT_EQ(::rename(dir_.file("swap").c_str(), out.c_str()), 0);
    seam.release(check);
  }
  RunResult r = test::waitVem(child);
  if (auto why = seam.notLoaded()) GTEST_SKIP() << *why;
  ASSERT_TRUE(held) << "never held: " << r.out;
  EXPECT_EQ(r.exitStatus, 1) << r.out;
  struct stat st {};
  ASSERT_EQ(::lstat(out.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
  EXPECT_EQ(test::readFile(real), copy);
  EXPECT_EQ(test::listing(dir_.path()), (Names{"in.pcx", "out.pcx", "real.pcx"}));
}

TEST_F(Links, ANameSwappedForAnotherFileAfterTheLastWriteLendsTheCopyNothing) {
  // Held at the check before the set-id bits are given back (the fourth
  // fstatat: found, the rename's folder, made, restored); meanwhile another
  // file, set-user-id, takes the name. The copy replaces it with the mode of
  // the file it was made from.
  if (!kLinuxOutputs) GTEST_SKIP() << "the held call is one of the Linux outputs";
  if (auto why = test::Seam::unavailable()) GTEST_SKIP() << *why;
  const Bytes copy = image(0x26);
  input("in.pcx", copy);
  const std::string out = dir_.file("out.pcx"), other = dir_.file("other.pcx");
  test::writeFile(out, kOld);
  test::writeFile(other, kOld);
  ASSERT_EQ(::chmod(out.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(other.c_str(), 04755), 0);
  test::Seam seam;
  const int restore = seam.hold("fstatat", 4, {"out.pcx"});
  test::RunOptions options;
  options.cwd = dir_.path();
  options.seam = &seam;
  test::Child child = test::spawnVem({"in.pcx", "out.pcx"}, options);
  const bool held = seam.waitHeld(restore, child);
  if (held) {
    EXPECT_EQ(::rename(other.c_str(), out.c_str()), 0);
    seam.release(restore);
  }
  RunResult r = test::waitVem(child);
  if (auto why = seam.notLoaded()) GTEST_SKIP() << *why;
  ASSERT_TRUE(held) << "never held: " << r.out;
  EXPECT_EQ(r.exitStatus, 1) << r.out;
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(test::readFile(out), copy);
  EXPECT_EQ(test::listing(dir_.path()), (Names{"in.pcx", "out.pcx"}));
}

TEST_F(Links, AChainAsLongAsTheKernelFollowsLeadsToTheTargetAndOneMoreIsRefused) {
  // The kernel follows 40 links in a row and refuses a 41st (ELOOP).
  const Bytes copy = image(0x25);
  input("in.pcx", copy);
  const std::string target = dir_.file("target.pcx");
  test::writeFile(target, kOld);
  std::string previous = "target.pcx";
  for (int k = 1; k <= 41; ++k) {
    std::string link = "l";
    link += std::to_string(k);
    ASSERT_EQ(::symlink(previous.c_str(), dir_.file(link).c_str()), 0);
    previous = link;
  }
  RunResult refused = run({"in.pcx", "l41"});
  EXPECT_EQ(refused.exitStatus, 0);
  EXPECT_EQ(refused.out, "vem error : Cannot open l41 for binary Output\n");
  EXPECT_EQ(test::readFile(target), kOld);
  RunResult r = run({"in.pcx", "l40"});
  EXPECT_EQ(r.exitStatus, 1) << r.out;
  EXPECT_EQ(test::readFile(target), copy);
  struct stat st {};
  EXPECT_TRUE(::lstat(dir_.file("l40").c_str(), &st) == 0 && S_ISLNK(st.st_mode));
  EXPECT_EQ(test::listing(dir_.path()).size(), 43u) << "a stray file was left";
}

TEST_F(Links, ADanglingLinkIsRefusedAndNothingIsMade) {
  input("in.pcx", image(0x22));
  ASSERT_EQ(::symlink("missing.pcx", dir_.file("out.pcx").c_str()), 0);
  RunResult r = run({"in.pcx", "out.pcx"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "vem error : Cannot open out.pcx for binary Output\n");
  EXPECT_EQ(test::listing(dir_.path()), (Names{"in.pcx", "out.pcx"}));
}

TEST_F(Links, DevFdLeadsToTheOpenFileItself) {
  const Bytes copy = image(0x23);
  input("in.pcx", copy);

  // A pipe: written in place, read whole by the other end.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  inherited(ends[1]);
  inherited(ends[0]);
  Bytes piped;
  std::thread reader([&] {
    std::uint8_t buffer[65536];
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
      piped.insert(piped.end(), buffer, buffer + n);
    }
  });
  test::RunOptions here;
  here.cwd = dir_.path();
  test::Child child = test::spawnVem({"in.pcx", "/dev/fd/" + std::to_string(ends[1])}, here);
  ::close(ends[1]);
  fds_.erase(std::find(fds_.begin(), fds_.end(), ends[1]));
  RunResult r = test::waitVem(child);
  reader.join();
  EXPECT_EQ(r.exitStatus, 1) << "pipe: " << r.out;
  EXPECT_EQ(piped, copy);

  // A file whose path is longer than /proc reports a link's size: replaced
  // through that path.
  std::string deep = dir_.path();
  for (int i = 0; i < 3; ++i) {
    deep += '/';
    deep.append(40, static_cast<char>('a' + i));
    ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
  }
  const std::string longPath = deep + "/out.pcx";
  test::writeFile(longPath, kOld);
  const int onLong = inherited(::open(longPath.c_str(), O_RDONLY));
  r = run({"in.pcx", "/dev/fd/" + std::to_string(onLong)});
  EXPECT_EQ(r.exitStatus, 1) << "long path: " << r.out;
  EXPECT_EQ(test::readFile(longPath), copy);
  EXPECT_EQ(test::listing(deep), (Names{"out.pcx"}));

  // A deleted file: no name leads to it, so it is written in place, and no
  // "NAME (deleted)" appears.
  const std::string gone = dir_.file("gone.pcx");
  test::writeFile(gone, kOld);
  const int onGone = inherited(::open(gone.c_str(), O_RDWR));
  ASSERT_EQ(::unlink(gone.c_str()), 0);
  r = run({"in.pcx", "/dev/fd/" + std::to_string(onGone)});
  EXPECT_EQ(r.exitStatus, 1) << "deleted file: " << r.out;
  Bytes written(copy.size() + 1);
  EXPECT_EQ(::pread(onGone, written.data(), written.size(), 0), static_cast<ssize_t>(copy.size()));
  written.resize(copy.size());
  EXPECT_EQ(written, copy);
  EXPECT_EQ(test::listing(dir_.path()), (Names{std::string(40, 'a'), "in.pcx"}));
}

// ---------------------------------------------------------------------------
// ACLs and extended attributes.

constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr const char* kDefaultAcl = "system.posix_acl_default";
constexpr const char* kCapability = "security.capability";

// An ACL as the kernel stores it: a version, then tag, permissions and id.
struct AclEntry {
  std::uint16_t tag;  // 1 owner, 2 named user, 4 group, 8 named group, 0x10 mask, 0x20 other
  std::uint16_t perm;
  std::uint32_t id = 0xFFFFFFFF;
};

std::string acl(std::initializer_list<AclEntry> entries) {
  std::string bytes;
  auto le = [&](std::uint32_t v, int size) {
    for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
  };
  le(2, 4);
  for (const AclEntry& e : entries) {
    le(e.tag, 2);
    le(e.perm, 2);
    le(e.id, 4);
  }
  return bytes;
}

std::optional<std::string> attribute(const std::string& path, const char* name) {
  char value[1024];
  ssize_t n = ::getxattr(path.c_str(), name, value, sizeof value);
  if (n < 0) return std::nullopt;
  return std::string(value, static_cast<std::size_t>(n));
}

struct AttributeCase {
  const char* name;
  std::string accessAcl;        // on the old output; empty: none
  std::string userValue;        // user.vem.note on the old output; empty: none
  std::string folderDefault;    // default ACL of the folder; empty: none
  std::string capability = {};  // security.capability of the old output; empty: none
  // Creating an attribute the new file already has is refused (EEXIST), as
  // on file systems that pass the flag on for ACLs (this kernel ignores it
  // there): made so by the seam.
  bool createRefusedIfThere = false;
  // Every attribute the copy is given fails with this error (the seam), 0:
  // none. The copy then has no ACL, and access no wider than the old file's.
  int setError = 0;
};

void PrintTo(const AttributeCase& c, std::ostream* os) { *os << c.name; }

class Attributes : public test::InFolder, public testing::WithParamInterface<AttributeCase> {};

TEST_P(Attributes, TheCopyHasTheOldFilesAclAndAttributesAndNoWiderAccess) {
  if (!kLinuxOutputs) GTEST_SKIP() << "generic POSIX systems keep mode and owner only";
  const AttributeCase& c = GetParam();
  if (c.createRefusedIfThere || c.setError != 0) {
    if (auto why = test::Seam::unavailable()) GTEST_SKIP() << *why;
  }
  input("in.pcx", image(0x31));
  const std::string out = dir_.file("out.pcx");
  test::writeFile(out, kOld);
  ASSERT_EQ(::chmod(out.c_str(), 0640), 0);
  auto set = [](const std::string& path, const char* name, const std::string& value) {
    return value.empty() || ::setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
  };
  if (!c.capability.empty() && !root()) GTEST_SKIP() << "needs root to set a file capability";
  if (!set(dir_.path(), kDefaultAcl, c.folderDefault) || !set(out, kAccessAcl, c.accessAcl) ||
      !set(out, "user.vem.note", c.userValue) || !set(out, kCapability, c.capability)) {
    GTEST_SKIP() << "this file system keeps no ACL, user attribute or capability";
  }
  struct stat before {};
  ASSERT_EQ(::stat(out.c_str(), &before), 0);
  const auto aclBefore = attribute(out, kAccessAcl);
  const auto noteBefore = attribute(out, "user.vem.note");
  const auto capabilityBefore = attribute(out, kCapability);

  test::Seam seam;
  test::RunOptions options;
  if (c.createRefusedIfThere) {
    seam.fail("fsetxattr+create", 1, EEXIST, {kAccessAcl});
    options.seam = &seam;
  }
  if (c.setError != 0) {
    seam.failEvery("fsetxattr", c.setError, {kAccessAcl});
    options.seam = &seam;
  }
  RunResult r = run({"in.pcx", "out.pcx"}, options);
  if (options.seam != nullptr) {
    if (auto why = seam.notLoaded()) GTEST_SKIP() << *why;
  }
  // The copy is not made with XATTR_CREATE today: that rule guards a change.
  if (c.setError != 0) {
    EXPECT_EQ(seam.unfired(), std::vector<int>{}) << "no such call";
  }
  EXPECT_EQ(r.exitStatus, 1) << r.out;
  struct stat after {};
  ASSERT_EQ(::stat(out.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "not replaced";
  if (c.setError != 0) {
    EXPECT_EQ(attribute(out, kAccessAcl), std::nullopt);
    // The old file gave its owner rw and its group r (the ACL's group
    // entry, under a wider mask).
    EXPECT_EQ(after.st_mode & 07777 & ~mode_t{0640}, 0u) << std::oct << (after.st_mode & 07777);
    return;
  }
  EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
  EXPECT_EQ(attribute(out, kAccessAcl), aclBefore);
  EXPECT_EQ(attribute(out, "user.vem.note"), noteBefore);
  EXPECT_EQ(attribute(out, kCapability), capabilityBefore) << "set before a write cleared it";
}

const std::string kMaskWider = acl({{1, 6}, {4, 4}, {0x10, 6}, {0x20, 0}});
const std::string kMaskNarrower = acl({{1, 6}, {4, 6}, {0x10, 4}, {0x20, 0}});
const std::string kNamedEntry = acl({{1, 6}, {2, 6, kNobody}, {4, 4}, {0x10, 6}, {0x20, 0}});
const std::string kFolderDefault = acl({{1, 7}, {4, 7}, {0x10, 7}, {0x20, 5}});
// With a named entry, so that a new file in the folder takes an ACL of its own.
const std::string kFolderDefaultNamed =
    acl({{1, 7}, {2, 5, kNobody}, {4, 5}, {0x10, 7}, {0x20, 5}});
// cap_net_raw+ep, as setcap stores it: version 2, effective, permitted bit 13.
const std::string kNetRaw(
    "\x01\x00\x00\x02\x00\x20\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00",
    20);

INSTANTIATE_TEST_SUITE_P(
    Cases, Attributes,
    testing::Values(AttributeCase{"mask_wider_than_group", kMaskWider, "", ""},
                    AttributeCase{"mask_narrower_than_group", kMaskNarrower, "", ""},
                    AttributeCase{"named_entry", kNamedEntry, "", ""},
                    AttributeCase{"user_attribute", "", "kept", ""},
                    AttributeCase{"no_acl_in_a_folder_with_a_default_acl", "", "", kFolderDefault},
                    AttributeCase{"file_capability", "", "", "", kNetRaw},
                    // The copy is made with the folder's ACL, which the old
                    // file's replaces.
                    AttributeCase{"acl_in_a_folder_with_a_default_acl", kNamedEntry, "",
                                  kFolderDefaultNamed},
                    AttributeCase{"acl_in_a_folder_with_a_default_acl_create_refused", kNamedEntry,
                                  "", kFolderDefaultNamed, "", true},
                    AttributeCase{"acl_that_cannot_be_set", kMaskWider, "", "", "", false, ENOSPC}),
    test::caseName<AttributeCase>);

class NewOutput : public test::InFolder {};

TEST_F(NewOutput, IsMadeAsTouchMakesAFileUnderTheFoldersDefaultAcl) {
  // The mode is given to the creating call: the default ACL, not the umask,
  // then decides the mask, as for any new file.
  input("in.pcx", image(0x32));
  if (::setxattr(dir_.path().c_str(), kDefaultAcl, kFolderDefault.data(), kFolderDefault.size(),
                 0) != 0) {
    GTEST_SKIP() << "this file system keeps no ACL";
  }
  const mode_t mask = ::umask(077);
  const int touched = ::open(dir_.file("touched").c_str(), O_CREAT | O_WRONLY, 0666);
  RunResult r = run({"in.pcx", "out.pcx"});
  ::umask(mask);
  ASSERT_GE(touched, 0);
  ::close(touched);
  EXPECT_EQ(r.exitStatus, 1) << r.out;
  struct stat out = {}, touch = {};
  ASSERT_EQ(::stat(dir_.file("out.pcx").c_str(), &out), 0);
  ASSERT_EQ(::stat(dir_.file("touched").c_str(), &touch), 0);
  EXPECT_EQ(out.st_mode & 07777, touch.st_mode & 07777);
  EXPECT_EQ(out.st_mode & 07777, 0664u);
  EXPECT_EQ(attribute(dir_.file("out.pcx"), kAccessAcl),
            attribute(dir_.file("touched"), kAccessAcl));
}

// ---------------------------------------------------------------------------
// Two runs onto one in-place output; SIGKILL; standard output as the input.

class Runs : public test::InFolder {
 protected:
  test::RunOptions in(const std::string& folder, test::RunOptions o = {}) {
    o.cwd = folder;
    return o;
  }
};

TEST_F(Runs, TwoOntoOneInPlaceOutputLeaveTheLaterCompleteCopy) {
  const Bytes first = image(0x41), second = image(0x42);
  input("second.pcx", second);
  const std::string folder = dir_.file("ro");
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  if (std::string why = cannotRunAsNobody(dir_.path()); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  const std::string out = folder + "/out.pcx";
  test::writeFile(out, kOld);
  ASSERT_EQ(::chown(out.c_str(), kNobody, kNobody), 0);
  const std::string fifo = dir_.file("first.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  Undo undo;
  undo.add([&] { ::chmod(folder.c_str(), 0755); });
  test::RunOptions asNobody = in(dir_.path());
  asNobody.uid = asNobody.gid = kNobody;

  // The first run holds the output while it waits for the rest of its input.
  test::Child held = test::spawnVem({"first.fifo", "ro/out.pcx"}, asNobody);
  test::FifoFeed feed(fifo, first);
  ASSERT_TRUE(feed.ready());
  // Read by the first run but for a page: it has the output's lock and is
  // writing it when the later run starts, which then waits for the lock,
  // however late it gets there, or finds the first done.
  ASSERT_TRUE(feed.upTo(first.size() / 2));
  test::Child later = test::spawnVem({"second.pcx", "ro/out.pcx"}, asNobody);
  ASSERT_TRUE(feed.rest());
  feed.close();
  RunResult a = test::waitVem(held), b = test::waitVem(later);
  EXPECT_EQ(a.exitStatus, 1) << a.out;
  EXPECT_EQ(b.exitStatus, 1) << b.out;
  EXPECT_EQ(test::readFile(out), second);
  EXPECT_EQ(test::listing(folder), (Names{"out.pcx"}));
}

TEST_F(Runs, KilledMidWriteLeavesNoFile) {
  if (!kLinuxOutputs) GTEST_SKIP() << "the new file has a name from its creation on generic POSIX";
  const Bytes copy = image(0x43);
  const std::string fifo = dir_.file("in.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  test::writeFile(dir_.file("old.pcx"), kOld);
  for (const char* output : {"old.pcx", "new.pcx"}) {
    SCOPED_TRACE(output);
    test::Child child = test::spawnVem({"in.fifo", output}, in(dir_.path()));
    test::FifoFeed feed(fifo, copy);
    ASSERT_TRUE(feed.ready());
    // Read but for a page: vem has made its new file and is writing it.
    ASSERT_TRUE(feed.upTo(200000));
    ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
    feed.close();
    EXPECT_EQ(test::waitVem(child).signal, SIGKILL);
    EXPECT_EQ(test::listing(dir_.path()), (Names{"in.fifo", "old.pcx"}));
    EXPECT_EQ(test::readFile(dir_.file("old.pcx")), kOld);
  }
}

TEST_F(Runs, AFolderRenamedDuringTheRunIsStillTheOneWrittenAndCleaned) {
  const Bytes copy = image(0x45);
  const std::string fifo = dir_.file("in.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (bool interrupted : {false, true}) {
    SCOPED_TRACE(interrupted ? "interrupted" : "finished");
    ASSERT_EQ(::mkdir(dir_.file("d").c_str(), 0755), 0);
    test::writeFile(dir_.file("d/out.pcx"), kOld);
    test::Child child = test::spawnVem({"in.fifo", "d/out.pcx"}, in(dir_.path()));
    test::FifoFeed feed(fifo, copy);
    ASSERT_TRUE(feed.ready());
    ASSERT_TRUE(feed.upTo(200000));  // past the new file's making
    ASSERT_EQ(::rename(dir_.file("d").c_str(), dir_.file("e").c_str()), 0);
    if (interrupted) {
      ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
    } else {
      ASSERT_TRUE(feed.rest());
    }
    feed.close();
    RunResult r = test::waitVem(child);
    EXPECT_EQ(r.exitStatus, interrupted ? -1 : 1) << r.out;
    EXPECT_EQ(test::listing(dir_.path()), (Names{"e", "in.fifo"}));
    EXPECT_EQ(test::listing(dir_.file("e")), (Names{"out.pcx"}));
    EXPECT_EQ(test::readFile(dir_.file("e/out.pcx")), interrupted ? kOld : copy);
    std::filesystem::remove_all(dir_.file("e"));
  }
}

TEST_F(Runs, StandardOutputThatIsTheInputIsRefusedBeforeAnythingIsRead) {
  const std::string in = input("in.pcx", image(0x44));
  for (const Names& args : {Names{"in.pcx"}, Names{"in.pcx", "out.pcx"}}) {
    SCOPED_TRACE(args.size() == 1 ? "report" : "convert");
    test::RunOptions options = this->in(dir_.path());
    options.stdoutPath = in;
    RunResult r = run(args, options);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("in.pcx"), std::string::npos) << r.err;
  }
  EXPECT_EQ(test::listing(dir_.path()), (Names{"in.pcx"}));
}

TEST_F(Runs, StandardDescriptorsClosedAtStartAreTakenByNoFile) {
  // Else the input takes the number of a closed standard output, and the
  // run is refused as one whose standard output is its input.
  const Bytes copy = image(0x46);
  input("in.pcx", copy);
  for (int closed : {0, 1, 2}) {
    SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
    test::RunOptions options = in(dir_.path());
    options.closed = {closed};
    RunResult r = run({"in.pcx", "out.pcx"}, options);
    // A report that cannot be written fails the run, as on a full disk,
    // before the copy takes the output name.
    EXPECT_EQ(r.exitStatus, closed == 1 ? 0 : 1) << r.out << r.err;
    EXPECT_EQ(r.err, closed == 1 ? "vem: cannot write standard output\n" : "");
    EXPECT_EQ(r.out.empty(), closed == 1) << r.out;
    if (closed != 1) {
      EXPECT_EQ(test::readFile(dir_.file("out.pcx")), copy);
    }
    EXPECT_EQ(test::listing(dir_.path()),
              (closed == 1 ? Names{"in.pcx"} : Names{"in.pcx", "out.pcx"}));
    std::filesystem::remove(dir_.file("out.pcx"));
  }
}

TEST_F(Runs, AFolderAsInputIsRefusedBeforeTheOutputIsOpened) {
  // Outputs that opening alone would change or wait on: a FIFO with no
  // reader (the seam refuses any open of it, and tells whether one came),
  // and a file written in place by an ordinary user in a read-only folder.
  ASSERT_EQ(::mkdir(dir_.file("folder").c_str(), 0755), 0);
  const std::string cannotOpen = "vem error : Cannot open folder for Binary Input\n";
  if (test::Seam::unavailable()) {
    SUCCEED() << "FIFO row skipped: " << *test::Seam::unavailable();
  } else {
    ASSERT_EQ(::mkfifo(dir_.file("out.fifo").c_str(), 0600), 0);
    test::Seam seam;
    seam.failEvery("open", EACCES, {"out.fifo"});
    seam.failEvery("openat", EACCES, {"out.fifo", O_WRONLY});
    test::RunOptions options = in(dir_.path());
    options.seam = &seam;
    RunResult r = run({"folder", "out.fifo"}, options);
    if (!seam.notLoaded()) {
      EXPECT_EQ(r.out, cannotOpen);
      EXPECT_EQ(r.exitStatus, 0);
      EXPECT_EQ(seam.unfired(), (std::vector<int>{0, 1})) << "the FIFO was opened";
    }
  }
  const std::string ro = dir_.file("ro");
  ASSERT_EQ(::mkdir(ro.c_str(), 0755), 0);
  test::writeFile(ro + "/out.pcx", kOld);
  ::chmod(dir_.path().c_str(), 0755);
  if (std::string why = cannotRunAsNobody(dir_.path()); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(::chown((ro + "/out.pcx").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(ro.c_str(), 0555), 0);
  Undo undo;
  undo.add([&] { ::chmod(ro.c_str(), 0755); });
  test::RunOptions asNobody = in(dir_.path());
  asNobody.uid = asNobody.gid = kNobody;
  RunResult r = run({"folder", "ro/out.pcx"}, asNobody);
  EXPECT_EQ(r.out, cannotOpen);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(test::readFile(ro + "/out.pcx"), kOld);
}

TEST_F(Runs, AClosedStandardDescriptorNamedAsTheOutputIsTheNullDevice) {
  // Reopened on /dev/null, each one: not on the input, which would then be
  // refused as the same file as its output.
  if (!test::systemFile("/dev/fd/0")) GTEST_SKIP() << "no /dev/fd on this system";
  input("in.pcx", image(0x47));
  for (int closed : {0, 1, 2}) {
    SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
    test::RunOptions options = in(dir_.path());
    options.closed = {closed};
    RunResult null = run({"in.pcx", "/dev/null"}, options);
    RunResult named = run({"in.pcx", "/dev/fd/" + std::to_string(closed)}, options);
    EXPECT_EQ(named.exitStatus, null.exitStatus) << named.out << named.err;
    EXPECT_EQ(named.out, null.out);
    EXPECT_EQ(named.err, null.err);
    EXPECT_EQ(test::listing(dir_.path()), (Names{"in.pcx"}));
  }
}

// ---------------------------------------------------------------------------
// Without /proc (a chroot, a minimal container), in a mount namespace of this
// test's own whose /proc is a tmpfs.

class NoProc : public test::InFolder {
 protected:
  // Why /proc cannot be hidden, or empty once it is.
  std::string hideProc() {
    if (!root()) return "needs root to make a mount namespace";
    if (test::kSanitized || test::emulated())
      return "a sanitized or emulated vem reads /proc for its own start";
    if (::unshare(CLONE_NEWNS) != 0) return "cannot make a mount namespace here";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("vem-test", "/proc", "tmpfs", 0, "size=64k") != 0)
      return "cannot mount over /proc in a mount namespace";
    undo_.add([] { ::umount2("/proc", MNT_DETACH); });
    if (test::exists("/proc/self")) return "/proc is still there";
    // With the folder its descriptors would be in, as anything may be
    // mounted there: only procfs's is believed.
    if (::mkdir("/proc/self", 0755) != 0 || ::mkdir("/proc/self/fd", 0755) != 0)
      return "cannot make a folder in the tmpfs over /proc";
    return "";
  }
  Undo undo_;
};

TEST_F(NoProc, OutputsAreReplacedMadeAndWrittenInPlaceAndNothingIsLeft) {
  const Bytes copy = image(0x51);
  input("in.pcx", copy);
  test::writeFile(dir_.file("old.pcx"), kOld);
  const std::string appendOnly = dir_.file("ao");
  ASSERT_EQ(::mkdir(appendOnly.c_str(), 0755), 0);
  if (std::string why = hideProc(); !why.empty()) GTEST_SKIP() << why;
  const bool folderFlagged = kLinuxOutputs && setInodeFlag(appendOnly, FS_APPEND_FL, true);
  if (folderFlagged) undo_.add([appendOnly] { setInodeFlag(appendOnly, FS_APPEND_FL, false); });
  test::RunOptions limited;
  limited.fileSizeLimit = 100000;

  // Failed runs first: they leave what was there, and nothing else.
  for (const char* output : {"old.pcx", "new.pcx", "ao/new.pcx"}) {
    SCOPED_TRACE(std::string("failed run onto ") + output);
    RunResult r = run({"in.pcx", output}, limited);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_NE(r.out.find(std::string("vem error : Cannot write ") + output), std::string::npos)
        << r.out;
  }
  EXPECT_EQ(test::readFile(dir_.file("old.pcx")), kOld);
  EXPECT_EQ(test::listing(dir_.path()), (Names{"ao", "in.pcx", "old.pcx"}));
  EXPECT_EQ(test::listing(appendOnly), Names{});

  const ino_t before = inodeOf(dir_.file("old.pcx"));
  for (const char* output : {"old.pcx", "new.pcx", "ao/new.pcx"}) {
    SCOPED_TRACE(output);
    RunResult r = run({"in.pcx", output});
    EXPECT_EQ(r.exitStatus, 1) << r.out;
    EXPECT_EQ(test::readFile(dir_.file(output)), copy);
  }
  EXPECT_NE(inodeOf(dir_.file("old.pcx")), before) << "not replaced";
  EXPECT_EQ(test::listing(dir_.path()), (Names{"ao", "in.pcx", "new.pcx", "old.pcx"}));
  EXPECT_EQ(test::listing(appendOnly), (Names{"new.pcx"}));

  // In place, in a folder that takes no new file from its user.
  if (cannotRunAsNobody(dir_.path()).empty()) {
    const std::string readOnly = dir_.file("ro");
    ASSERT_EQ(::mkdir(readOnly.c_str(), 0755), 0);
    test::writeFile(readOnly + "/out.pcx", kOld);
    ASSERT_EQ(::chown((readOnly + "/out.pcx").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(readOnly.c_str(), 0555), 0);
    test::RunOptions asNobody;
    asNobody.uid = asNobody.gid = kNobody;
    RunResult r = run({"in.pcx", "ro/out.pcx"}, asNobody);
    EXPECT_EQ(r.exitStatus, 1) << "in place: " << r.out;
    EXPECT_EQ(test::readFile(readOnly + "/out.pcx"), copy);
    EXPECT_EQ(test::listing(readOnly), (Names{"out.pcx"}));
    ::chmod(readOnly.c_str(), 0755);
  }
}

// ---------------------------------------------------------------------------
// An overlay shows its upper layer's files under another device: merged/x.pcx
// and upper/x.pcx are one file.

class Overlay : public test::InFolder {};

// Two file systems number their first files alike: a file on each, of one
// size and modification time, is told apart by its change time.
TEST_F(Overlay, TwinsOnTwoFileSystemsAreNotTheSameFile) {
  if (!root()) GTEST_SKIP() << "needs root to mount a tmpfs";
  Undo undo;
  const Bytes bytes = image(0x63), old = image(0x64);  // one size
  std::vector<std::string> twins;
  for (const char* folder : {"a", "b"}) {
    const std::string mounted = dir_.file(folder);
    ASSERT_EQ(::mkdir(mounted.c_str(), 0755), 0);
    if (::mount("vem-test", mounted.c_str(), "tmpfs", 0, "size=1m") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here";
    undo.add([mounted] { ::umount2(mounted.c_str(), MNT_DETACH); });
    twins.push_back(mounted + "/x.pcx");
    test::writeFile(twins.back(), twins.size() == 1 ? bytes : old);
  }
  const struct timespec stamp[2] = {{1000000000, 5}, {1000000000, 5}};
  struct stat a = {}, b = {};
  ASSERT_EQ(::utimensat(AT_FDCWD, twins[0].c_str(), stamp, 0), 0);
  // The change time is the clock's coarse tick: changed until they differ.
  for (int i = 0; i < 1000000; ++i) {
    ASSERT_EQ(::utimensat(AT_FDCWD, twins[1].c_str(), stamp, 0), 0);
    ASSERT_EQ(::stat(twins[0].c_str(), &a), 0);
    ASSERT_EQ(::stat(twins[1].c_str(), &b), 0);
    if (a.st_ctim.tv_sec != b.st_ctim.tv_sec || a.st_ctim.tv_nsec != b.st_ctim.tv_nsec) break;
  }
  if (a.st_ino != b.st_ino) GTEST_SKIP() << "the two file systems numbered the files apart";
  ASSERT_FALSE(a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec)
      << "the change times never differed";

  RunResult r = run({"a/x.pcx", "b/x.pcx"});
  EXPECT_EQ(r.exitStatus, 1) << r.out;
  EXPECT_EQ(test::readFile(twins[0]), bytes) << "the input changed";
  EXPECT_EQ(test::readFile(twins[1]), bytes);
}

TEST_F(Overlay, TheMergedAndTheUpperNameOfOneFileAreTheSameFile) {
  if (!root()) GTEST_SKIP() << "needs root to mount an overlay";
  const std::string layers = dir_.file("layers");
  Undo undo;  // after the names its steps use, so gone before them
  ASSERT_EQ(::mkdir(layers.c_str(), 0755), 0);
  if (::mount("vem-test", layers.c_str(), "tmpfs", 0, "size=4m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  undo.add([layers] { ::umount2(layers.c_str(), MNT_DETACH); });
  for (const char* folder : {"lower", "upper", "work", "merged"})
    ASSERT_EQ(::mkdir((layers + "/" + folder).c_str(), 0755), 0);
  const Bytes bytes = image(0x61), other = image(0x62);
  const std::string upper = layers + "/upper/x.pcx";
  test::writeFile(upper, bytes);
  test::writeFile(layers + "/lower/y.pcx", other);
  const std::string options = "lowerdir=" + layers + "/lower,upperdir=" + layers +
                              "/upper,workdir=" + layers + "/work";
  if (::mount("vem-test", (layers + "/merged").c_str(), "overlay", 0, options.c_str()) != 0)
    GTEST_SKIP() << "cannot mount an overlay here";
  undo.add([layers] { ::umount2((layers + "/merged").c_str(), MNT_DETACH); });
  const std::string same = "vem error : InputFile and OutpufFile must be different\n";

  // Into a folder that takes new files, and in place (append-only folder).
  for (bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "in place" : "new file");
    if (inPlace && !setInodeFlag(layers + "/upper", FS_APPEND_FL, true)) continue;
    for (const Names& args : {Names{"layers/merged/x.pcx", "layers/upper/x.pcx"},
                              Names{"layers/upper/x.pcx", "layers/merged/x.pcx"}}) {
      RunResult r = run(args);
      EXPECT_EQ(r.exitStatus, 0);
      EXPECT_EQ(r.out, same) << args[0];
      EXPECT_EQ(test::readFile(upper), bytes) << "the input changed";
    }
    if (inPlace) setInodeFlag(layers + "/upper", FS_APPEND_FL, false);
  }

  // Standard output that is the upper file: refused before anything is read.
  test::RunOptions toUpper;
  toUpper.stdoutPath = upper;
  RunResult r = run({"layers/merged/x.pcx"}, toUpper);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_NE(r.err.find("is also standard output"), std::string::npos) << r.err;
  EXPECT_EQ(test::readFile(upper), bytes) << "the report went into the input";

  // Another file through the overlay is no false match.
  r = run({"layers/merged/y.pcx", "layers/upper/y.pcx"});
  EXPECT_EQ(r.exitStatus, 1) << r.out;
  EXPECT_EQ(test::readFile(layers + "/merged/y.pcx"), other);
  EXPECT_EQ(test::listing(layers + "/upper"), (Names{"x.pcx", "y.pcx"}));
}

// ---------------------------------------------------------------------------
// exFAT through FUSE, as on many USB sticks and SD cards: a name is found
// whatever its case, and each spelling of it has an inode number of its own.

class Spellings : public test::InFolder {};

// An image with its window away from 0,0: a copy over the input would show.
Bytes shifted(std::uint8_t pixel) {
  return test::concat({test::makeHeader(10, 20, 609, 519, 600, 500),
                       test::repeat(pixel, 300000),
                       {0x0C},
                       test::repeat(0x77, 768)});
}

TEST_F(Spellings, OnExfatThroughFuseSpellingsOfOneNameAreOneFileAndFormsAreTwo) {
  if (!kLinuxOutputs) GTEST_SKIP() << "generic POSIX builds have no recorded paths to compare";
  if (!root()) GTEST_SKIP() << "needs root to mount a file system";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
  if (std::system("{ command -v mkfs.exfat && command -v mount.exfat-fuse; } >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no mkfs.exfat (exfatprogs) or mount.exfat-fuse (exfat-fuse)";
  const std::string image = dir_.file("exfat.img"), ex = dir_.file("ex");
  ASSERT_EQ(::mkdir(ex.c_str(), 0755), 0);
  test::writeFile(image, {});
  ASSERT_EQ(::truncate(image.c_str(), 16 << 20), 0);
  ASSERT_EQ(std::system(("mkfs.exfat '" + image + "' >/dev/null").c_str()), 0);
  Undo undo;
  // Folders that take no new file but from root, files anyone may write:
  // nobody's runs are written in place.
  if (std::system(("mount -t exfat-fuse -o loop,dmask=0222,fmask=0000 '" + image + "' '" + ex +
                   "' 2>/dev/null")
                      .c_str()) != 0)
    GTEST_SKIP() << "cannot mount exFAT through FUSE here";
  undo.add([ex] {
    if (::umount2(ex.c_str(), 0) != 0) {
      std::printf("unmounting %s: %s\n", ex.c_str(), std::strerror(errno));
      ::umount2(ex.c_str(), MNT_DETACH);
    }
  });
  const std::string same = "vem error : InputFile and OutpufFile must be different\n";
  const Bytes bytes = shifted(0x41), other = shifted(0x42);
  const std::string eAcute = "\xC3\xA9", eAndMark = "e\xCC\x81";  // é, e and U+0301
  test::writeFile(ex + "/A.PCX", bytes);
  test::writeFile(ex + "/\xC3\x89.PCX", bytes);  // É
  ASSERT_EQ(::mkdir((ex + "/Sub").c_str(), 0755), 0);
  test::writeFile(ex + "/Sub/B.PCX", bytes);
  ASSERT_NE(inodeOf(ex + "/A.PCX"), inodeOf(ex + "/a.pcx")) << "one inode for both spellings";

  for (bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "in place, as nobody" : "new file");
    test::RunOptions options;
    if (inPlace) {
      if (std::string why = cannotRunAsNobody(ex); !why.empty()) {
        std::printf("in place skipped: %s\n", why.c_str());
        continue;
      }
      options.uid = options.gid = kNobody;
    }
    for (const Names& args :
         {Names{"ex/A.PCX", "ex/a.pcx"}, Names{"ex/a.pcx", "ex/A.PCX"},
          Names{"ex/a.Pcx", "ex/A.pcX"}, Names{"ex/" + eAcute + ".pcx", "ex/\xC3\x89.PCX"},
          Names{"ex/SUB/b.pcx", "ex/sub/B.PCX"}}) {
      RunResult r = run(args, options);
      EXPECT_EQ(r.exitStatus, 0) << args[0] << " " << args[1];
      EXPECT_EQ(r.out, same) << args[0] << " " << args[1];
    }
    // Standard output that is the input by another spelling.
    options.stdoutPath = ex + "/a.pcx";
    RunResult r = run({"ex/A.PCX"}, options);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_NE(r.err.find("is also standard output"), std::string::npos) << r.err;
    EXPECT_EQ(test::readFile(ex + "/A.PCX"), bytes) << "the input changed";
    EXPECT_EQ(test::readFile(ex + "/\xC3\x89.PCX"), bytes) << "the input changed";
    EXPECT_EQ(test::readFile(ex + "/Sub/B.PCX"), bytes) << "the input changed";
  }
  EXPECT_EQ(test::listing(ex), (Names{"A.PCX", "Sub", "\xC3\x89.PCX"}));
  EXPECT_EQ(test::listing(ex + "/Sub"), (Names{"B.PCX"}));

  // exFAT tells the forms of é apart: the unlisted é.pcx leads to É.PCX, and
  // e with U+0301 is a file of its own, which the copy replaces.
  test::writeFile(ex + "/" + eAndMark + ".pcx", other);
  RunResult r = run({"ex/" + eAcute + ".pcx", "ex/" + eAndMark + ".pcx"});
  EXPECT_EQ(r.exitStatus, 1) << r.out;
  EXPECT_EQ(test::readFile(ex + "/\xC3\x89.PCX"), bytes) << "the input changed";
  const std::optional<Bytes> copy = test::readFile(ex + "/" + eAndMark + ".pcx");
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->size(), bytes.size());
  EXPECT_EQ(Bytes(copy->begin() + 128, copy->end()), Bytes(bytes.begin() + 128, bytes.end()));
  EXPECT_EQ(test::listing(ex), (Names{"A.PCX", "Sub", eAndMark + ".pcx", "\xC3\x89.PCX"}));
}

}  // namespace
}  // namespace vem
