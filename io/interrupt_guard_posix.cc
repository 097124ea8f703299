// io/interrupt_guard.h on POSIX systems: Linux, macOS, the BSDs.
#include "io/interrupt_guard.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "io/file_posix.h"

namespace vem {

namespace {

// Every signal whose default action ends the process and that another
// process may send: the guard removes the output before each of them ends the
// run. The faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP) are the
// program's own, and SIGPIPE and SIGXFSZ are ignored (a failed write). The
// names not every system has are tested for one by one, as coreutils does.
const int kEndingSignals[] = {
    SIGHUP,    SIGINT,    SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,
    SIGALRM,   SIGVTALRM, SIGPROF, SIGXCPU, SIGABRT, SIGSYS,
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
#ifdef SIGLOST
    SIGLOST,
#endif
};

// The ending signals, real-time ones included where the system has them.
sigset_t endingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kEndingSignals) sigaddset(&set, sig);
#ifdef SIGRTMIN
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&set, sig);
#endif
  return set;
}

sigset_t g_maskBeforeHeld;

// What the handler removes. It reads these: each is set before it is armed
// and disarmed before it changes.
volatile std::sig_atomic_t g_tempFolder = AT_FDCWD;
char* g_tempName = nullptr;
volatile std::sig_atomic_t g_tempArmed = 0;
volatile std::sig_atomic_t g_inPlaceFd = -1;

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

void installInterruptGuard(bool writesOutput) {
  // A closed pipe and a file-size limit then show as failed writes, which
  // the run reports and cleans up after, instead of a half-written death.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  if (!writesOutput) return;
  // One call a signal, which also tells what it replaced: an ignored one is
  // put back, with the signals held meanwhile, so that one sent then is
  // discarded as it would have been (setting SIG_IGN drops a pending one).
  InterruptsHeld held;
  const sigset_t ending = endingSignals();
  struct sigaction handler {};
  handler.sa_handler = onInterrupt;
  handler.sa_mask = ending;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction previous {};
    if (sigismember(&ending, sig) == 1 && ::sigaction(sig, &handler, &previous) == 0 &&
        previous.sa_handler == SIG_IGN)
      ::sigaction(sig, &previous, nullptr);
  }
}

InterruptsHeld::InterruptsHeld() {
  const sigset_t ending = endingSignals();
  ::sigprocmask(SIG_BLOCK, &ending, &g_maskBeforeHeld);
}

InterruptsHeld::~InterruptsHeld() { ::sigprocmask(SIG_SETMASK, &g_maskBeforeHeld, nullptr); }

bool guardNewFile(FileHandle folder, const std::string& name, FileHandle, bool) {
  std::free(g_tempName);
  g_tempName = ::strdup(name.c_str());
  if (g_tempName == nullptr) return false;
  g_tempFolder = folder == kNoFile ? AT_FDCWD : posix::fd(folder);
  g_tempArmed = 1;
  return true;
}

bool newFileGuarded() { return g_tempArmed != 0; }

bool newFileRemovedOnClose() { return false; }

void releaseNewFile() { g_tempArmed = 0; }

void guardInPlace(FileHandle file) { g_inPlaceFd = posix::fd(file); }

void releaseInPlace() { g_inPlaceFd = -1; }

// Async-signal-safe: unlinkat and ftruncate only.
void removeGuardedOutput() {
  if (g_tempArmed != 0) ::unlinkat(g_tempFolder, g_tempName, 0);
  if (g_inPlaceFd >= 0 && ::ftruncate(g_inPlaceFd, 0) != 0) {
    // Nothing more can be done from here.
  }
  g_tempArmed = 0;
  g_inPlaceFd = -1;
}

}  // namespace vem
