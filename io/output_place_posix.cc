// io/output_place.h on POSIX systems: Linux, macOS, the BSDs.
#include "io/output_place.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/file_posix.h"
#include "io/hidden_name.h"
#include "io/output_system.h"
#include "io/process.h"

namespace vem {

using posix::describe;
using posix::fd;
using posix::openRetrying;

// What the interrupt guard removes. The handler reads these: each is set
// before it is armed and disarmed before it changes.
namespace {

volatile std::sig_atomic_t g_tempFolder = AT_FDCWD;
char* g_tempName = nullptr;
volatile std::sig_atomic_t g_tempArmed = 0;
volatile std::sig_atomic_t g_inPlaceFd = -1;

// Arms the guard on a new file's name; called with the interrupts held.
bool armTemporary(int folder, const std::string& name) {
  std::free(g_tempName);
  g_tempName = ::strdup(name.c_str());
  if (g_tempName == nullptr) return false;
  g_tempFolder = folder;
  g_tempArmed = 1;
  return true;
}

std::string folderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string leafOf(const std::string& path) { return path.substr(folderOf(path).size()); }

}  // namespace

// Async-signal-safe: unlinkat and ftruncate only.
void removeGuardedOutput() {
  if (g_tempArmed != 0) ::unlinkat(g_tempFolder, g_tempName, 0);
  if (g_inPlaceFd >= 0 && ::ftruncate(g_inPlaceFd, 0) != 0) {
    // Nothing more can be done from here.
  }
  g_tempArmed = 0;
  g_inPlaceFd = -1;
}

// Outputs. A place's folder is a descriptor, so that a folder renamed or
// replaced during the run is still the one written to and cleaned up; where
// it cannot be opened (generic systems, a folder that may be searched but not
// read) it is kNoFile and place.name a path from the working folder.
namespace {

int folderFd(const OutputPlace& place) {
  return place.folder == kNoFile ? AT_FDCWD : fd(place.folder);
}

// The old file's name for calls that take a name: its reference where the
// system has one, else the output name as given, whose links the kernel
// follows.
std::string oldName(const OutputPlace& place) {
  std::string name = place.reference != kNoFile ? posix::nameOfReference(fd(place.reference)) : "";
  return name.empty() ? place.path : name;
}

// The name that a path leads to, its links followed by readlink, for systems
// without references. False for a loop.
bool resolveLinks(const std::string& path, std::string& resolved) {
  std::string at = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      resolved = at;
      return true;
    }
    // Sized by trying: some systems report a link's size as 0 or 64.
    std::string target(PATH_MAX + 1, '\0');
    ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) == target.size()) return false;
    target.resize(static_cast<std::size_t>(n));
    at = !target.empty() && target[0] == '/' ? target : folderOf(at) + target;
  }
  return false;  // a loop, or a chain too long to be meant
}

// Opens the folder of path and names path's leaf in it.
bool openFolderOf(const std::string& path, OutputPlace& place) {
  const std::string folder = folderOf(path);
  place.name = leafOf(path);
  if (place.name.empty() || place.name == "." || place.name == "..") return false;
  const std::string opened = folder.empty() ? "." : folder;
  int dir = ::open(opened.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 && errno == EACCES) dir = posix::openFolderForLookup(opened.c_str());
  if (dir >= 0) {
    place.folder = dir;
    return true;
  }
  if (errno != EACCES) return false;
  // Searched by name from here on.
  place.name = path;
  struct stat st {};
  return ::stat(opened.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether the place's name leads to the file it refers to.
bool nameLeadsToFile(const OutputPlace& place) {
  struct stat st {};
  return ::fstatat(folderFd(place), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode) && describe(st).id == place.existing.id;
}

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

NewFileStatus statusOf(int error) {
  return error == EACCES || error == EPERM || error == EROFS ? NewFileStatus::FolderRefuses
                                                             : NewFileStatus::Failed;
}

}  // namespace

bool findOutputPlace(const std::string& path, OutputPlace& place) {
  place = OutputPlace{};
  place.path = path;
  struct stat st {};
  std::string resolved;
  const int reference = posix::openReference(path.c_str());
  if (reference >= 0) {
    place.reference = reference;
    if (::fstat(reference, &st) != 0) {
      releaseOutputPlace(place);
      return false;
    }
    place.existing = describe(st);
    if (place.existing.kind != FileKind::Regular) return true;
    // The path the kernel records, else the name's links followed by name:
    // each trusted only where it leads back to this very file (not for a
    // deleted file, whose recorded path ends in " (deleted)").
    std::string candidate;
    for (int tried = 0; tried < 2 && !place.named; ++tried) {
      const bool found = tried == 0 ? posix::recordedPath(reference, candidate)
                                    : resolveLinks(path, candidate);
      if (found && openFolderOf(candidate, place)) place.named = nameLeadsToFile(place);
      if (!place.named && place.folder != kNoFile) {
        ::close(fd(place.folder));
        place.folder = kNoFile;
      }
    }
    return true;  // in place where no name leads to it
  } else if (errno == ENOSYS) {
    if (::stat(path.c_str(), &st) == 0) {
      place.existing = describe(st);
    } else if (errno != ENOENT || (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))) {
      return false;  // a loop, or a link to nothing
    }
    if (!resolveLinks(path, resolved)) return false;
  } else if (errno == ENOENT && (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))) {
    resolved = path;  // nothing there (or only since): a new output
  } else {
    // A link the kernel would not follow (protected, a loop), or one to
    // nothing: refused, as cp refuses to write through it.
    return false;
  }

  if (place.existing.kind == FileKind::Missing) {
    place.named = openFolderOf(resolved, place);
    if (!place.named) releaseOutputPlace(place);
    return place.named;
  }
  if (place.existing.kind == FileKind::Regular && openFolderOf(resolved, place)) {
    place.named = nameLeadsToFile(place);
  }
  return true;
}

void releaseOutputPlace(OutputPlace& place) {
  if (place.folder != kNoFile) ::close(fd(place.folder));
  if (place.reference != kNoFile) ::close(fd(place.reference));
  place.folder = place.reference = kNoFile;
}

bool mayWriteOutput(const OutputPlace& place) {
  // An append-only or immutable file would take neither the copy in place
  // nor a new file over its name.
  const std::string name = oldName(place);
  return ::faccessat(AT_FDCWD, name.c_str(), W_OK, AT_EACCESS) == 0 &&
         !posix::writeProtectedFile(name.c_str());
}

bool renameRefused(const OutputPlace& place) {
  struct stat dir {}, old {};
  const bool known = place.folder != kNoFile
                         ? ::fstat(fd(place.folder), &dir) == 0
                         : ::stat(folderOf(place.name).empty() ? "." : folderOf(place.name).c_str(),
                                  &dir) == 0;
  if (!known || ::fstatat(folderFd(place), place.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  if (place.folder != kNoFile && posix::appendOnly(fd(place.folder))) return true;
  // A file mounted over the name (mount --bind, docker -v file:file) cannot
  // be renamed over (EBUSY).
  if (old.st_dev != dir.st_dev || posix::mountRoot(folderFd(place), place.name.c_str()))
    return true;
  // In a sticky folder only the file's owner, the folder's owner or root may
  // take a name away.
  const uid_t me = ::geteuid();
  return (dir.st_mode & S_ISVTX) != 0 && me != 0 && old.st_uid != me && dir.st_uid != me;
}

FileHandle createNewFile(OutputPlace& place, NewFileStatus& status) {
  place.tempName.clear();
  const int dir = folderFd(place);
  struct stat old {};
  const bool replacing = place.existing.kind == FileKind::Regular &&
                         ::fstatat(dir, place.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISREG(old.st_mode);
  // A new output's mode is given to the creating call, for the umask or the
  // folder's default ACL to cut; a replacing copy starts private and takes
  // the old file's mode below.
  const mode_t createMode = replacing ? 0600 : 0666;
  // Made before the new file is, so that nothing between its making and
  // its guard can fail for memory.
  const std::string from = replacing ? oldName(place) : std::string();

  InterruptsHeld held;
  int created = posix::openUnnamed(dir, createMode);
  // A named new file where no unnamed one can be made here, and where the
  // refusal says nothing sure about the folder (procfs answers EPERM): its
  // own failure then tells why.
  if (created < 0 && errno != EACCES && errno != EROFS && errno != ENOSPC && errno != EDQUOT &&
      errno != EMFILE && errno != ENFILE && errno != ENOMEM) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = besideName(place);
      created = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, createMode);
      if (created >= 0) {
        place.tempName = std::move(name);
        break;
      }
      if (errno != EEXIST) break;
    }
    if (created >= 0 && !armTemporary(dir, place.tempName)) {
      ::unlinkat(dir, place.tempName.c_str(), 0);
      ::close(created);
      place.tempName.clear();
      status = NewFileStatus::Failed;
      return kNoFile;
    }
  }
  if (created < 0) {
    status = statusOf(errno);
    return kNoFile;
  }
  if (replacing) {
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
    const mode_t mode =
        now.st_gid == old.st_gid ? old.st_mode & 07777 : old.st_mode & 07777 & ~mode_t{02070};
    bool narrowed = ::fchmod(created, mode) == 0;
    // An ACL that could not be copied would leave the group bits, which
    // hold its mask, as the group's access: the owner alone keeps it then.
    // One copied sets the group bits from its mask: cut again for another
    // group.
    if (narrowed && !posix::copyAttributes(from.c_str(), created))
      narrowed = ::fchmod(created, old.st_mode & 07700) == 0;
    else if (narrowed && now.st_gid != old.st_gid)
      narrowed = ::fchmod(created, mode) == 0;
    if (!narrowed) {
      // A copy that would be more open than the file it replaces is not made.
      removeGuardedOutput();
      ::close(created);
      place.tempName.clear();
      status = NewFileStatus::Failed;
      return kNoFile;
    }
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
  struct stat old {}, now {};
  if (place.existing.kind != FileKind::Regular ||
      ::fstatat(folderFd(place), place.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(old.st_mode) || describe(old).id != place.existing.id || ::fstat(file, &now) != 0)
    return;
  // Each only where the copy kept the owner or the group it is about.
  const mode_t kept =
      (now.st_uid == old.st_uid ? S_ISUID : 0) | (now.st_gid == old.st_gid ? S_ISGID : 0);
  const mode_t lost = old.st_mode & kept & ~now.st_mode;
  if (lost != 0 && ::fchmod(file, (now.st_mode & 07777) | lost) != 0) {
    // The copy keeps the narrower mode it has.
  }
  posix::restoreCapability(oldName(place).c_str(), file);
}

}  // namespace

bool commitNewFile(FileHandle file, OutputPlace& place) {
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
      for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = besideName(place);
        ok = posix::linkUnnamed(fd(file), dir, name.c_str());
        if (ok) {
          place.tempName = name;
          ok = armTemporary(dir, name);
          break;
        }
        if (errno != EEXIST) break;
      }
    }
  }
  ok = (::close(fd(file)) == 0 || errno == EINTR) && ok;
  if (!renamed) {
    ok = ok && ::renameat(dir, place.tempName.c_str(), dir, place.name.c_str()) == 0;
  }
  if (!ok && !renamed && !place.tempName.empty()) {
    int saved = errno;
    ::unlinkat(dir, place.tempName.c_str(), 0);
    errno = saved;
  }
  g_tempArmed = 0;
  place.tempName.clear();
  return ok;
}

void discardNewFile(FileHandle file, OutputPlace& place) {
  InterruptsHeld held;
  ::close(fd(file));
  if (!place.tempName.empty() && g_tempArmed != 0) removeGuardedOutput();
  place.tempName.clear();
}

std::int64_t reserveSpace(FileHandle file, std::int64_t bytes) {
  return bytes > 0 && posix::allocateAhead(fd(file), static_cast<off_t>(bytes)) ? bytes : 0;
}

void releaseUnusedSpace(FileHandle file, std::int64_t reserved) {
  struct stat st {};
  // Cutting a file to its own size frees what lies beyond its end.
  if (::fstat(fd(file), &st) == 0 && st.st_size < reserved) {
    while (::ftruncate(fd(file), st.st_size) != 0 && errno == EINTR) {
    }
  }
}

FileHandle openInPlace(const std::string& path) { return openRetrying(path, O_WRONLY | O_NOCTTY); }

FileHandle openOutputInPlace(const OutputPlace& place) {
  // Through the reference where there is one: the very file found, even one
  // that no name leads to any more.
  const std::string name = oldName(place);
  if (name != place.path || !place.named || place.folder == kNoFile)
    return openRetrying(name, O_WRONLY | O_NOCTTY);
  // No such name (no /proc, generic systems): the name in the folder, which
  // may lead to another file by now (the caller compares).
  int opened;
  do {
    opened = ::openat(fd(place.folder), place.name.c_str(),
                      O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  } while (opened < 0 && errno == EINTR);
  return opened;
}

bool lockInPlace(FileHandle file) {
  // flock (Linux, macOS, the BSDs) ties the lock to this open file, which
  // the run closes last; a file system without locks is written unlocked.
  int locked;
  do {
    locked = ::flock(fd(file), LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  return locked == 0 || errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL;
}

bool truncateFile(FileHandle file) { return ::ftruncate(fd(file), 0) == 0; }

void guardInPlace(FileHandle file) { g_inPlaceFd = fd(file); }

void releaseInPlace() { g_inPlaceFd = -1; }

}  // namespace vem
