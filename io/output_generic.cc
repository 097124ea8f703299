// io/output_system.h where no Linux-only call is used (macOS, the BSDs):
// outputs are found by name, new files are named from their creation, and
// mode and owner are what a copy keeps.
#include "io/output_system.h"

#include <cerrno>

namespace vem::posix {

int openReference(const char*) {
  errno = ENOSYS;
  return -1;
}

std::string nameOfReference(int) { return {}; }

bool recordedPath(int, std::string&) { return false; }

int openFolderForLookup(const char*) {
  errno = EACCES;
  return -1;
}

int openUnnamed(int, mode_t) {
  errno = EOPNOTSUPP;
  return -1;
}

bool linkUnnamed(int, int, const char*) {
  errno = EOPNOTSUPP;
  return false;
}

bool appendOnly(int) { return false; }

bool writeProtectedFile(const char*) { return false; }

bool mountRoot(int, const char*) { return false; }

void dropInheritedAcl(const char*, int) {}

bool copyAttributes(const char*, int) { return true; }

void restoreCapability(const char*, int) {}

// posix_fallocate may write the bytes itself where the file system cannot
// allocate, which costs what it would save.
bool allocateAhead(int, off_t) { return false; }

}  // namespace vem::posix
