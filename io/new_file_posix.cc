// io/new_file.h on POSIX systems: Linux, macOS, the BSDs.
#include "io/new_file.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/file_posix.h"
#include "io/hidden_name.h"
#include "io/interrupt_guard.h"
#include "io/new_file_posix.h"
#include "io/output_place_posix.h"

namespace vem {

using posix::describe;
using posix::fd;
using posix::folderFd;
using posix::folderOf;
using posix::leafOf;
using posix::oldName;

namespace {

// The hidden name for the new file beside leaf, fitting the folder's longest
// name.
std::string hiddenNameIn(const OutputPlace& place, const std::string& leaf) {
  long longest = place.folder != kNoFile ? ::fpathconf(fd(place.folder), _PC_NAME_MAX) : -1;
  if (longest <= 0) longest = 255;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto entropy = static_cast<std::uint64_t>(now.tv_nsec) ^
                       (static_cast<std::uint64_t>(now.tv_sec) << 20) ^
                       (static_cast<std::uint64_t>(::getpid()) << 40);
  return hiddenName(leaf, static_cast<std::size_t>(longest), entropy);
}

// A name beside place.name, for the calls relative to the place's folder.
std::string besideName(const OutputPlace& place) {
  return folderOf(place.name) + hiddenNameIn(place, leafOf(place.name));
}

// What a failed call's errno says: the folder refuses, or something else.
NewFileStatus statusOf(int error) {
  return error == EACCES || error == EPERM || error == EROFS ? NewFileStatus::FolderRefuses
                                                             : NewFileStatus::Failed;
}

NameTry nameTryOf(bool made) {
  return made ? NameTry::Made : errno == EEXIST ? NameTry::Taken : NameTry::Failed;
}

// Makes the new file in the place's folder, with the interrupts held:
// unnamed where the system can, else under a hidden name (place.tempName)
// that the guard then holds. The descriptor, or -1 with status set.
int makeNewFile(OutputPlace& place, mode_t mode, NewFileStatus& status) {
  const int dir = folderFd(place);
  int created = posix::openUnnamed(dir, mode);
  // A named new file where no unnamed one can be made here, and where the
  // refusal says nothing sure about the folder (procfs answers EPERM): its
  // own failure then tells why.
  if (created < 0 && errno != EACCES && errno != EROFS && errno != ENOSPC && errno != EDQUOT &&
      errno != EMFILE && errno != ENFILE && errno != ENOMEM) {
    place.tempName = makeUnderHiddenName(
        [&] { return besideName(place); },
        [&](const std::string& name) {
          created = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
          return nameTryOf(created >= 0);
        });
    if (created >= 0 && !guardNewFile(place.folder, place.tempName, created, false)) {
      ::unlinkat(dir, place.tempName.c_str(), 0);
      ::close(created);
      place.tempName.clear();
      status = NewFileStatus::Failed;
      return -1;
    }
  }
  if (created < 0) status = statusOf(errno);
  return created;
}

// Sets file's mode, or finds it no wider already: a file system without chmod
// (FAT through FUSE answers ENOSYS) gives its files one mode, which is then
// no wider than the old file's.
bool setModeNoWider(int file, mode_t mode) {
  if (::fchmod(file, mode) == 0) return true;
  struct stat st {};
  return ::fstat(file, &st) == 0 && (st.st_mode & 07777 & ~mode) == 0;
}

// Gives the new file the owner, group, mode, ACL and extended attributes of
// old, the file it replaces (named from), never wider access than old had:
// false where it could not be narrowed so.
bool keepMetadata(int created, const struct stat& old, const std::string& from) {
  posix::dropInheritedAcl(from.c_str(), created);
  // The owner and group first: changing them may clear set-id bits that
  // the mode restores. Root keeps both, anyone else the group where a
  // member of it (as sed -i does); some file systems keep one owner for all.
  const uid_t owner = ::geteuid() == 0 ? old.st_uid : static_cast<uid_t>(-1);
  struct stat now {};
  if (::fstat(created, &now) == 0 && (now.st_gid != old.st_gid || now.st_uid != old.st_uid) &&
      ::fchown(created, owner, old.st_gid) == 0) {
    now.st_gid = old.st_gid;
  }
  // A group that could not be kept gets none of the old group's access
  // (nor its set-group-id bit): the copy is never open to a group that
  // could not read the old file.
  const mode_t mode = now.st_gid == old.st_gid ? old.st_mode & 07777
                                               : old.st_mode & 07777 & ~mode_t{02070};
  bool narrowed = setModeNoWider(created, mode);
  // An ACL that could not be copied would leave the group bits, which
  // hold its mask, as the group's access: the owner alone keeps it then.
  // One copied sets the group bits from its mask: cut again for another
  // group.
  if (narrowed && !posix::copyAttributes(from.c_str(), created))
    narrowed = setModeNoWider(created, old.st_mode & 07700);
  else if (narrowed && now.st_gid != old.st_gid) narrowed = setModeNoWider(created, mode);
  return narrowed;
}

}  // namespace

FileHandle createNewFile(OutputPlace& place, NewFileStatus& status) {
  place.tempName.clear();
  struct stat old {};
  const bool replacing =
      place.existing.kind == FileKind::Regular &&
      ::fstatat(folderFd(place), place.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(old.st_mode);
  // A new output's mode is given to the creating call, for the umask or the
  // folder's default ACL to cut; a replacing copy starts private and takes
  // the old file's mode below.
  const mode_t createMode = replacing ? 0600 : 0666;
  // Made before the new file is, so that nothing between its making and
  // its guard can fail for memory.
  const std::string from = replacing ? oldName(place) : std::string();

  InterruptsHeld held;
  const int created = makeNewFile(place, createMode, status);
  if (created < 0) return kNoFile;
  if (replacing && !keepMetadata(created, old, from)) {
    // A copy that would be more open than the file it replaces is not made.
    removeGuardedOutput();
    ::close(created);
    place.tempName.clear();
    status = NewFileStatus::Failed;
    return kNoFile;
  }
  status = NewFileStatus::Made;
  return created;
}

namespace {

// A write by a process without CAP_FSETID clears the set-user-id bit (and
// set-group-id with group execute) that the copy took from the old file, and
// any write its file capability: given back once the last byte is in, the
// rest of the mode as it stands.
void restoreAfterWrites(int file, const OutputPlace& place) {
  struct stat old = {}, now = {};
  if (place.existing.kind != FileKind::Regular ||
      ::fstatat(folderFd(place), place.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(old.st_mode) || describe(old).id != place.existing.id || ::fstat(file, &now) != 0)
    return;
  // Each only where the copy kept the owner or the group it is about.
  const mode_t kept = (now.st_uid == old.st_uid ? S_ISUID : 0) |
                      (now.st_gid == old.st_gid ? S_ISGID : 0);
  const mode_t lost = old.st_mode & kept & ~now.st_mode;
  if (lost != 0 && ::fchmod(file, (now.st_mode & 07777) | lost) != 0) {
    // The copy keeps the narrower mode it has.
  }
  posix::restoreCapability(oldName(place).c_str(), file);
}

}  // namespace

Commit commitNewFile(FileHandle file, OutputPlace& place) {
  InterruptsHeld held;
  const int dir = folderFd(place);
  bool ok = true;
  bool renamed = false;
  restoreAfterWrites(fd(file), place);
  if (place.tempName.empty()) {
    // Named only now that it is complete; a new output in an append-only
    // folder takes its name straight away, as no name could be removed there.
    if (place.existing.kind == FileKind::Missing && place.folder != kNoFile &&
        posix::appendOnly(fd(place.folder))) {
      ok = posix::linkUnnamed(fd(file), dir, place.name.c_str());
      renamed = true;
    } else {
      place.tempName =
          makeUnderHiddenName([&] { return besideName(place); },
                              [&](const std::string& name) {
                                return nameTryOf(posix::linkUnnamed(fd(file), dir, name.c_str()));
                              });
      ok = !place.tempName.empty() && guardNewFile(place.folder, place.tempName, file, false);
    }
  }
  const bool closed = closeFile(file);
  ok = closed && ok;
  if (!renamed) {
    ok = ok && ::renameat(dir, place.tempName.c_str(), dir, place.name.c_str()) == 0;
  }
  if (!ok && !renamed && !place.tempName.empty()) {
    int saved = errno;
    ::unlinkat(dir, place.tempName.c_str(), 0);
    errno = saved;
  }
  releaseNewFile();
  place.tempName.clear();
  return ok ? Commit::Done : closed ? Commit::NotNamed : Commit::NotWritten;
}

void discardNewFile(FileHandle file, OutputPlace& place) {
  InterruptsHeld held;
  closeFile(file);
  if (!place.tempName.empty() && newFileGuarded()) removeGuardedOutput();
  place.tempName.clear();
}

std::int64_t reserveSpace(FileHandle file, std::int64_t bytes) {
  return bytes > 0 && posix::allocateAhead(fd(file), static_cast<off_t>(bytes)) ? bytes : 0;
}

void releaseUnusedSpace(FileHandle file, std::int64_t reserved) {
  struct stat st {};
  // Cutting a file to its own size frees what lies beyond its end.
  if (::fstat(fd(file), &st) == 0 && st.st_size < reserved) {
    posix::retryInterrupted([&] { return ::ftruncate(fd(file), st.st_size); });
  }
}

}  // namespace vem
