// io/process.h on POSIX systems: Linux, macOS, the BSDs.
#include "io/process.h"

#include <cerrno>
#include <csignal>

#include "io/output_place.h"

namespace vem {

namespace {

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t g_maskBeforeHeld;

extern "C" void onInterrupt(int sig) {
  const int savedErrno = errno;
  removeGuardedOutput();
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(sig, &fallback, nullptr);
  // Still blocked while the handler runs: delivered, with the default
  // action, as soon as it returns.
  ::raise(sig);
  errno = savedErrno;
}

}  // namespace

std::vector<std::string> commandLine(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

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

InterruptsHeld::InterruptsHeld() {
  sigset_t interrupts;
  sigemptyset(&interrupts);
  for (int sig : kInterrupts) sigaddset(&interrupts, sig);
  ::sigprocmask(SIG_BLOCK, &interrupts, &g_maskBeforeHeld);
}

InterruptsHeld::~InterruptsHeld() { ::sigprocmask(SIG_SETMASK, &g_maskBeforeHeld, nullptr); }

}  // namespace vem
