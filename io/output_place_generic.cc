// io/output_place_posix.h where no Linux-only call is used (macOS, the
// BSDs): outputs are found by name.
#include "io/output_place_posix.h"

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

bool appendOnly(int) { return false; }

bool writeProtectedFile(const char*) { return false; }

bool mountRoot(int, const char*) { return false; }

}  // namespace vem::posix
