// io/new_file_posix.h where no Linux-only call is used (macOS, the BSDs):
// new files are named from their creation, and mode and owner are what a
// copy keeps.
#include "io/new_file_posix.h"

#include <cerrno>

namespace vem::posix {

int openUnnamed(int, mode_t) {
  errno = EOPNOTSUPP;
  return -1;
}

bool linkUnnamed(int, int, const char*) {
  errno = EOPNOTSUPP;
  return false;
}

void dropInheritedAcl(const char*, int) {}

bool copyAttributes(const char*, int) { return true; }

void restoreCapability(const char*, int) {}

// posix_fallocate may write the bytes itself where the file system cannot
// allocate, which costs what it would save.
bool allocateAhead(int, off_t) { return false; }

}  // namespace vem::posix
