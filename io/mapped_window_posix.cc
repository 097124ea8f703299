// io/mapped_window.h on POSIX systems: mmap, and a SIGBUS handler that is
// armed only while a window's bytes are in use.
#include "io/mapped_window.h"

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/file_posix.h"

namespace vem {

using posix::fd;

namespace {

// Set while runOverWindow runs its body: where to jump. The body touches no
// other mapping of a file, so a bus error then is the window's. (Its address
// is not checked: qemu-user gives s390x programs a wrong one, and a fault
// for another cause, with the file still as long, becomes a read error.)
sigjmp_buf* volatile g_jump = nullptr;
bool g_handlerInstalled = false;

extern "C" void onBusError(int, siginfo_t* info, void*) {
  sigjmp_buf* jump = g_jump;
  // si_code above 0: a fault, not a signal sent by a program.
  if (jump != nullptr && info->si_code > 0) {
    g_jump = nullptr;
    // SA_NODEFER left SIGBUS unblocked, so the jump need not restore the
    // mask (which would cost a system call on every window).
    siglongjmp(*jump, 1);
  }
  // Not a window's: the default action, as if no handler had been there; a
  // fault takes it when the access is made again on return.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(SIGBUS, &fallback, nullptr);
  if (info->si_code <= 0) ::raise(SIGBUS);
}

void installBusHandler() {
  if (g_handlerInstalled) return;
  g_handlerInstalled = true;
  struct sigaction handler {};
  handler.sa_sigaction = onBusError;
  handler.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&handler.sa_mask);
  ::sigaction(SIGBUS, &handler, nullptr);
}

}  // namespace

void unmapWindow(MappedWindow& window) {
  if (window.base != nullptr) ::munmap(window.base, window.length);
  window.bytes = nullptr;
  window.base = nullptr;
  window.length = 0;
}

std::int64_t mappableSize(FileHandle file) { return mappableFile(file).size; }

MappableFile mappableFile(FileHandle file) {
  struct stat st {};
  if (::fstat(fd(file), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // st_blocks counts units of 512 bytes on every POSIX system.
  return {static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_blocks) * 512};
}

bool mapWindow(FileHandle file, std::int64_t offset, std::size_t size, MappedWindow& window) {
  unmapWindow(window);
  static const auto page = static_cast<std::int64_t>(::sysconf(_SC_PAGESIZE));
  const std::int64_t start = offset - offset % page;
  const auto length = static_cast<std::size_t>(offset - start) + size;
  void* mapped =
      ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd(file), static_cast<off_t>(start));
  if (mapped == MAP_FAILED) return false;
  window.base = mapped;
  window.length = length;
  window.bytes = static_cast<const std::uint8_t*>(mapped) + (offset - start);
  return true;
}

bool runOverWindow(const MappedWindow&, void (*body)(void*), void* context) {
  installBusHandler();
  sigjmp_buf jump;
  if (sigsetjmp(jump, 0) != 0) return false;
  g_jump = &jump;
  body(context);
  g_jump = nullptr;
  return true;
}

std::int64_t minorFaults() {
  struct rusage usage {};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<std::int64_t>(usage.ru_minflt);
}

bool isVanishedSource(int error) { return error == EFAULT; }

int unreadableWindowError() { return EIO; }

}  // namespace vem
