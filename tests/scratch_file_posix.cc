/*
 * Works on a temporary file by explicit position with pwrite and pread, so the shared offset moves
 * only where lseek is called.
 */
#include "scratch_file.h"

#include <unistd.h>

namespace vem::test {

FileHandle scratchFile() {
  std::FILE* f = std::tmpfile();
  return f != nullptr ? fileno(f) : kNoFile;
}

bool refill(FileHandle file, const std::uint8_t* data, std::size_t size) {
  const int fd = static_cast<int>(file);
  // Truncating first drops the tail of a longer earlier fill; pwrite leaves the offset alone, so
  // lseek must rewind it.
  return ::ftruncate(fd, 0) == 0 && ::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size) &&
         ::lseek(fd, 0, SEEK_SET) == 0;
}

std::vector<std::uint8_t> contents(FileHandle file) {
  const int fd = static_cast<int>(file);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)));
  if (::pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
    bytes.clear();
  return bytes;
}

std::FILE* discardingStream() {
  static std::FILE* nowhere = std::fopen("/dev/null", "w");
  return nowhere;
}

}  // namespace vem::test
