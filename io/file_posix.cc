// io/file.h on POSIX systems: Linux, macOS, the BSDs.
#include "io/file.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vem {

namespace {

int fd(FileHandle file) { return static_cast<int>(file); }

FileInfo describe(const struct stat& st) {
  FileInfo info;
  info.kind = S_ISREG(st.st_mode)   ? FileKind::Regular
              : S_ISDIR(st.st_mode) ? FileKind::Directory
                                    : FileKind::Other;
  info.id.volume = static_cast<std::uint64_t>(st.st_dev);
  info.id.index = static_cast<std::uint64_t>(st.st_ino);
  return info;
}

// An open that a signal ignored or handled (a FIFO waiting for its other
// end) may interrupt.
int openRetrying(const std::string& path, int flags) {
  int opened;
  do {
    opened = ::open(path.c_str(), flags | O_CLOEXEC);
  } while (opened < 0 && errno == EINTR);
  return opened;
}

}  // namespace

std::vector<std::string> commandLine(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

FileInfo infoOfFile(FileHandle file) {
  struct stat st {};
  return ::fstat(fd(file), &st) == 0 ? describe(st) : FileInfo{};
}

FileInfo infoOfPath(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? describe(st) : FileInfo{};
}

FileInfo infoOfStandardOutput() { return infoOfFile(STDOUT_FILENO); }

FileHandle openInput(const std::string& path) { return openRetrying(path, O_RDONLY); }

bool isDirectoryError(int error) { return error == EISDIR; }

bool closeFile(FileHandle file) {
  // After EINTR the descriptor's state is unspecified; retrying could close
  // another file, so an interrupted close counts as done.
  return ::close(fd(file)) == 0 || errno == EINTR;
}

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

bool writeAll(FileHandle file, const std::uint8_t* bytes, std::size_t size, int& error) {
  while (size > 0) {
    ssize_t put = ::write(fd(file), bytes, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      error = put < 0 ? errno : EIO;
      return false;
    }
    bytes += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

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

// The interrupt guard. The handler reads these: each is set before it is
// armed and disarmed before it changes.
namespace {

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

char* g_tempPath = nullptr;
volatile std::sig_atomic_t g_tempArmed = 0;
volatile std::sig_atomic_t g_inPlaceFd = -1;

// Async-signal-safe: unlink and ftruncate only.
void cleanUpOutput() {
  if (g_tempArmed != 0) ::unlink(g_tempPath);
  if (g_inPlaceFd >= 0 && ::ftruncate(g_inPlaceFd, 0) != 0) {
    // Nothing more can be done from here.
  }
  g_tempArmed = 0;
  g_inPlaceFd = -1;
}

extern "C" void onInterrupt(int sig) {
  const int savedErrno = errno;
  cleanUpOutput();
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(sig, &fallback, nullptr);
  // Still blocked while the handler runs: delivered, with the default
  // action, as soon as it returns.
  ::raise(sig);
  errno = savedErrno;
}

// Holds the interrupts back while the guard and the files it names change
// together.
struct InterruptsHeld {
  sigset_t previous;
  InterruptsHeld() {
    sigset_t interrupts;
    sigemptyset(&interrupts);
    for (int sig : kInterrupts) sigaddset(&interrupts, sig);
    ::sigprocmask(SIG_BLOCK, &interrupts, &previous);
  }
  ~InterruptsHeld() { ::sigprocmask(SIG_SETMASK, &previous, nullptr); }
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;
};

std::string folderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

void installInterruptGuard(bool writesOutput) {
  // A closed pipe and a file-size limit then show as failed writes, which
  // the run reports and cleans up after, instead of a half-written death.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  if (!writesOutput) return;
  for (int sig : kInterrupts) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    struct sigaction handler {};
    handler.sa_handler = onInterrupt;
    sigemptyset(&handler.sa_mask);
    for (int other : kInterrupts) sigaddset(&handler.sa_mask, other);
    ::sigaction(sig, &handler, nullptr);
  }
}

bool resolveLinks(const std::string& path, std::string& resolved) {
  std::string at = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      resolved = at;
      return true;
    }
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) == target.size()) return false;
    target.resize(static_cast<std::size_t>(n));
    at = !target.empty() && target[0] == '/' ? target : folderOf(at) + target;
  }
  return false;  // a loop, or a chain too long to be meant
}

bool mayWrite(const std::string& path) {
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

FileHandle createTemporary(const std::string& finalPath, std::string& tempPath) {
  std::size_t slash = finalPath.rfind('/');
  std::string base = slash == std::string::npos ? finalPath : finalPath.substr(slash + 1);
  std::string pattern = folderOf(finalPath) + "." + base + ".XXXXXX";

  struct stat old {};
  const bool replacing = ::stat(finalPath.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  mode_t mode;
  if (replacing) {
    mode = old.st_mode & 07777;
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }

  InterruptsHeld held;
  int created = ::mkstemp(pattern.data());
  if (created < 0) return kNoFile;
  std::free(g_tempPath);
  g_tempPath = ::strdup(pattern.c_str());
  if (g_tempPath == nullptr) {
    ::unlink(pattern.c_str());
    ::close(created);
    return kNoFile;
  }
  g_tempArmed = 1;
  ::fcntl(created, F_SETFD, FD_CLOEXEC);
  // The owner first: changing it may clear set-id bits that the mode restores.
  if (replacing && ::geteuid() == 0 && ::fchown(created, old.st_uid, old.st_gid) != 0) {
    // Some file systems keep one owner for all: the mode is still kept.
  }
  if (::fchmod(created, mode) != 0 && replacing) {
    // A copy that would be more open than the file it replaces is not made.
    cleanUpOutput();
    ::close(created);
    return kNoFile;
  }
  tempPath = pattern;
  return created;
}

bool commitTemporary(FileHandle file, const std::string& tempPath, const std::string& finalPath) {
  InterruptsHeld held;
  bool ok = ::close(fd(file)) == 0 || errno == EINTR;
  ok = ok && ::rename(tempPath.c_str(), finalPath.c_str()) == 0;
  if (!ok) {
    int saved = errno;
    cleanUpOutput();
    errno = saved;
  }
  g_tempArmed = 0;
  return ok;
}

void discardTemporary(FileHandle file, const std::string& tempPath) {
  InterruptsHeld held;
  ::close(fd(file));
  if (g_tempArmed != 0 && tempPath == g_tempPath) cleanUpOutput();
}

FileHandle openInPlace(const std::string& path) { return openRetrying(path, O_WRONLY); }

bool truncateFile(FileHandle file) { return ::ftruncate(fd(file), 0) == 0; }

void guardInPlace(FileHandle file) { g_inPlaceFd = fd(file); }

void releaseInPlace() { g_inPlaceFd = -1; }

}  // namespace vem
