// copyInKernel where the system has copy_file_range (Linux, FreeBSD 13 and
// later): between two files the bytes never pass through the process.
#include <cerrno>
#include <unistd.h>

#include "io/input.h"

namespace vem {

std::int64_t copyInKernel(FileHandle from, FileHandle to) {
  std::int64_t moved = 0;
  for (;;) {
    ssize_t n = ::copy_file_range(static_cast<int>(from), nullptr, static_cast<int>(to), nullptr,
                                  std::size_t{1} << 30, 0);
    if (n < 0 && errno == EINTR) continue;
    // A failure leaves the rest to read and write, which either go on or
    // fail with the error that tells a read from a write; an end (files of
    // /proc copy as empty) is confirmed by a read.
    if (n <= 0) return moved;
    moved += n;
  }
}

}  // namespace vem
