// io/file.h on POSIX systems: Linux, macOS, the BSDs.
#include "io/file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/file_posix.h"

namespace vem {

namespace posix {

// Needs a filled stat, so it never answers Missing: that kind comes from the default FileInfo its
// callers return on failure.
FileInfo describe(const struct stat& st) {
  FileInfo info;
  info.kind = S_ISREG(st.st_mode)   ? FileKind::Regular
              : S_ISDIR(st.st_mode) ? FileKind::Directory
                                    : FileKind::Other;
  info.id.volume = static_cast<std::uint64_t>(st.st_dev);
  info.id.index = static_cast<std::uint64_t>(st.st_ino);
  info.stamped = true;
  info.size = static_cast<std::int64_t>(st.st_size);
  // Widened before multiplying, so that a 32-bit time_t cannot overflow: 2 s and 5 ns give
  // 2000000005.
  info.modified = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  info.changed = std::int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
  return info;
}

// Takes no mode argument, so flags must not ask for a file to be created. On failure it returns -1
// with errno still set.
int openRetrying(const std::string& path, int flags) {
  int opened;
  do {
    opened = ::open(path.c_str(), flags | O_CLOEXEC);
  } while (opened < 0 && errno == EINTR);
  return opened;
}

}  // namespace posix

using posix::fd;

// Any fstat failure, not just an absent file, gives Missing with stamped false.
FileInfo infoOfFile(FileHandle file) {
  struct stat st {};
  return ::fstat(fd(file), &st) == 0 ? posix::describe(st) : FileInfo{};
}

FileInfo infoOfPath(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? posix::describe(st) : FileInfo{};
}

FileInfo infoOfStandardOutput() { return infoOfFile(STDOUT_FILENO); }

FileHandle standardOutputFile() { return STDOUT_FILENO; }

// False for pipes, regular files and a closed standard output, where fstat fails.
bool standardOutputIsSink() {
  struct stat st {};
  return ::fstat(STDOUT_FILENO, &st) == 0 && S_ISCHR(st.st_mode) && ::isatty(STDOUT_FILENO) == 0;
}

bool closeFile(FileHandle file) {
  // After EINTR the descriptor's state is unspecified; retrying could close
  // another file, so an interrupted close counts as done.
  return ::close(fd(file)) == 0 || errno == EINTR;
}

// May return fewer bytes than size; error is written only on failure.
std::int64_t readSome(FileHandle file, std::uint8_t* buffer, std::size_t size, int& error) {
  for (;;) {
    ssize_t got = ::read(fd(file), buffer, size);
    if (got >= 0) return got;
    if (errno != EINTR) {
      error = errno;
      return -1;
    }
  }
}

// On failure, the bytes taken by earlier rounds stay written. A size of zero succeeds without a
// system call.
bool writeAll(FileHandle file, const std::uint8_t* bytes, std::size_t size, int& error) {
  while (size > 0) {
    ssize_t put = ::write(fd(file), bytes, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      // A write that takes nothing sets no errno, and retrying it could loop forever, so it
      // becomes EIO.
      error = put < 0 ? errno : EIO;
      return false;
    }
    // If 4 of 10 bytes were taken, the next round starts at byte 4 with 6 left.
    bytes += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

}  // namespace vem
