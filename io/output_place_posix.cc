// io/output_place.h on POSIX systems: Linux, macOS, the BSDs.
#include "io/output_place.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/file_posix.h"
#include "io/output_place_posix.h"

namespace vem {

using posix::describe;
using posix::fd;
using posix::folderFd;
using posix::folderOf;
using posix::leafOf;
using posix::oldName;

// A place's folder is a descriptor, so that a folder renamed or replaced
// during the run is still the one written to and cleaned up; where it cannot
// be opened (generic systems, a folder that may be searched but not read) it
// is kNoFile and place.name a path from the working folder.

int posix::folderFd(const OutputPlace& place) {
  return place.folder == kNoFile ? AT_FDCWD : fd(place.folder);
}

std::string posix::oldName(const OutputPlace& place) {
  std::string name = place.reference != kNoFile ? posix::nameOfReference(fd(place.reference)) : "";
  return name.empty() ? place.path : name;
}

std::string posix::folderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string posix::leafOf(const std::string& path) { return path.substr(folderOf(path).size()); }

namespace {

// Whether path is a symbolic link (to anything, or to nothing).
bool isLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The name that a path leads to, its links followed by readlink, for systems
// without references. False for a loop.
bool resolveLinks(const std::string& path, std::string& resolved) {
  std::string at = path;
  // 40 links followed, as Linux follows, and then what the last leads to.
  for (int hops = 0; hops <= 40; ++hops) {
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

// Names the place by candidate, a path that may lead to its file: true where
// it leads back to this very file; else the place keeps no folder.
bool nameByPath(const std::string& candidate, OutputPlace& place) {
  if (openFolderOf(candidate, place)) place.named = nameLeadsToFile(place);
  if (!place.named && place.folder != kNoFile) {
    ::close(fd(place.folder));
    place.folder = kNoFile;
  }
  return place.named;
}

// The place of the file that reference refers to. A regular file is named
// by the path the kernel records, else by the name's links followed by
// name: each trusted only where it leads back to this very file (not for a
// deleted file, whose recorded path ends in " (deleted)"). Written in place
// where no name leads to it.
bool placeOfReference(int reference, OutputPlace& place) {
  place.reference = reference;
  struct stat st {};
  if (::fstat(reference, &st) != 0) {
    releaseOutputPlace(place);
    return false;
  }
  place.existing = describe(st);
  if (place.existing.kind != FileKind::Regular) return true;
  std::string candidate;
  if (posix::recordedPath(reference, candidate) && nameByPath(candidate, place)) return true;
  if (resolveLinks(place.path, candidate)) nameByPath(candidate, place);
  return true;
}

// What path leads to where the system has no references, found by name:
// false for a loop or a link to nothing.
bool findByName(const std::string& path, FileInfo& existing, std::string& resolved) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    existing = describe(st);
  } else if (errno != ENOENT || isLink(path)) {
    return false;
  }
  return resolveLinks(path, resolved);
}

// The place of resolved, the name the output name leads to: a new output
// needs its folder; an existing regular file is named by it where it leads
// back to the file found.
bool placeOfName(const std::string& resolved, OutputPlace& place) {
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

}  // namespace

bool findOutputPlace(const std::string& path, OutputPlace& place) {
  place = OutputPlace{};
  place.path = path;
  const int reference = posix::openReference(path.c_str());
  if (reference >= 0) return placeOfReference(reference, place);
  std::string resolved;
  if (errno == ENOSYS) {
    // No references on this system.
    if (!findByName(path, place.existing, resolved)) return false;
  } else if (errno == ENOENT && !isLink(path)) {
    resolved = path;  // nothing there (or only since): a new output
  } else {
    // A link the kernel would not follow (protected, a loop), or one to
    // nothing: refused, as cp refuses to write through it.
    return false;
  }
  return placeOfName(resolved, place);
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
  bool writable = ::faccessat(AT_FDCWD, name.c_str(), W_OK, AT_EACCESS) == 0;
  if (!writable && (errno == EPERM || errno == ENOSYS)) {
    // The call itself refused (a sandbox's filter that predates faccessat2),
    // or an immutable file: opening it for writing, which writes nothing,
    // tells which.
    const int opened = posix::openRetrying(name, O_WRONLY | O_NOCTTY | O_NONBLOCK);
    writable = opened >= 0;
    if (writable) ::close(opened);
  }
  return writable && !posix::writeProtectedFile(name.c_str());
}

bool renameRefused(const OutputPlace& place) {
  struct stat dir = {}, old = {};
  const bool known =
      place.folder != kNoFile
          ? ::fstat(fd(place.folder), &dir) == 0
          : ::stat(folderOf(place.name).empty() ? "." : folderOf(place.name).c_str(), &dir) == 0;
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

}  // namespace vem
