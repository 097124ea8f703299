// io/in_place.h on POSIX systems: Linux, macOS, the BSDs.
#include "io/in_place.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "io/file_posix.h"
#include "io/output_place_posix.h"

namespace vem {

using posix::fd;
using posix::openRetrying;

FileHandle openInPlace(const std::string& path) { return openRetrying(path, O_WRONLY | O_NOCTTY); }

FileHandle openOutputInPlace(const OutputPlace& place) {
  // Through the reference where there is one: the very file found, even one
  // that no name leads to any more.
  const std::string name = posix::oldName(place);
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

}  // namespace vem
