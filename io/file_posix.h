// What the POSIX sources of io/ share (file_posix.cc has them): only io/
// includes this.
#pragma once

#include <string>
#include <sys/stat.h>

#include "io/file.h"

namespace vem::posix {

inline int fd(FileHandle file) { return static_cast<int>(file); }

FileInfo describe(const struct stat& st);

// An open that a signal ignored or handled (a FIFO waiting for its other
// end) may interrupt.
int openRetrying(const std::string& path, int flags);

}  // namespace vem::posix
