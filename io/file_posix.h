// What the POSIX sources of io/ share (file_posix.cc has them): only io/
// includes this.
#pragma once

#include <cerrno>
#include <string>
#include <sys/stat.h>

#include "io/file.h"

namespace vem::posix {

inline int fd(FileHandle file) { return static_cast<int>(file); }

FileInfo describe(const struct stat& st);

// What call() returns, called again while it fails (-1) with EINTR: a
// signal handled or ignored came while it waited.
template <typename Call>
auto retryInterrupted(Call call) {
  for (;;) {
    const auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// An open that a signal ignored or handled (a FIFO waiting for its other
// end) may interrupt.
int openRetrying(const std::string& path, int flags);

}  // namespace vem::posix
