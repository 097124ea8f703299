// io/input.h on POSIX systems: Linux, macOS, the BSDs.
#include "io/input.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/file_posix.h"

namespace vem {

using posix::fd;

FileHandle openInput(const std::string& path) { return posix::openRetrying(path, O_RDONLY); }

bool isDirectoryError(int error) { return error == EISDIR; }

std::int64_t bytesLeft(FileHandle file) {
  struct stat st {};
  if (::fstat(fd(file), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  off_t at = ::lseek(fd(file), 0, SEEK_CUR);
  if (at < 0 || st.st_size < at) return -1;
  // Believed only where the file really ends at its stated size.
  std::uint8_t probe;
  if (st.st_size > at && ::pread(fd(file), &probe, 1, st.st_size - 1) != 1) return -1;
  if (::pread(fd(file), &probe, 1, st.st_size) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size - at);
}

bool seekInput(FileHandle file, std::int64_t offset) {
  return ::lseek(fd(file), static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

}  // namespace vem
