// copyInKernel where the system has copy_file_range (Linux, FreeBSD 13 and
// later): between two files the bytes never pass through the process.
#include "io/kernel_copy.h"

#include <unistd.h>

#include "io/file_posix.h"

namespace vem {

using posix::fd;

std::int64_t copyInKernel(FileHandle from, FileHandle to) {
  std::int64_t moved = 0;
  for (;;) {
    const ssize_t n = posix::retryInterrupted([&] {
      return ::copy_file_range(fd(from), nullptr, fd(to), nullptr, std::size_t{1} << 30, 0);
    });
    // A failure leaves the rest to read and write, which either go on or
    // fail with the error that tells a read from a write; an end (files of
    // /proc copy as empty) is confirmed by a read.
    if (n <= 0) return moved;
    moved += n;
  }
}

}  // namespace vem
