#include "app/output_guard.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace vem {

namespace {

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

// Read by the signal handler: set before armed, cleared after it.
char* g_path = nullptr;
struct stat g_opened {};
volatile std::sig_atomic_t g_armed = 0;

// Async-signal-safe: lstat and unlink only.
void removeIfStillOurs() {
  struct stat named {};
  if (S_ISREG(g_opened.st_mode) && ::lstat(g_path, &named) == 0 &&
      named.st_dev == g_opened.st_dev && named.st_ino == g_opened.st_ino) {
    ::unlink(g_path);
  }
}

extern "C" void onInterrupt(int sig) {
  const int savedErrno = errno;
  if (g_armed != 0) removeIfStillOurs();
  g_armed = 0;
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(sig, &fallback, nullptr);
  // Still blocked while the handler runs: delivered, with the default
  // action, as soon as it returns.
  ::raise(sig);
  errno = savedErrno;
}

void installHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  // Past a file-size limit a write then fails with EFBIG, which the run
  // reports and cleans up after, instead of the process dying half-written.
  ::signal(SIGXFSZ, SIG_IGN);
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

}  // namespace

int createGuardedOutput(const std::string& path) {
  installHandlers();
  // No interruption between creating the file and guarding it.
  sigset_t interrupts;
  sigset_t previous;
  sigemptyset(&interrupts);
  for (int sig : kInterrupts) sigaddset(&interrupts, sig);
  ::sigprocmask(SIG_BLOCK, &interrupts, &previous);

  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  int openErrno = errno;
  if (fd >= 0) {
    std::free(g_path);
    g_path = ::strdup(path.c_str());
    if (g_path != nullptr && ::fstat(fd, &g_opened) == 0) g_armed = 1;
  }

  ::sigprocmask(SIG_SETMASK, &previous, nullptr);
  errno = openErrno;
  return fd;
}

void releaseGuardedOutput() { g_armed = 0; }

void removeGuardedOutput() {
  if (g_armed == 0) return;
  removeIfStillOurs();  // an interruption now would only remove it again
  g_armed = 0;
}

}  // namespace vem
