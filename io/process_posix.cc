// io/process.h on POSIX systems: Linux, macOS, the BSDs.
#include "io/process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "io/output_place.h"

namespace vem {

namespace {

// Every signal whose default action ends the process and that another
// process may send: the guard removes the output before each of them ends the
// run. The faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP) are the
// program's own, and SIGPIPE and SIGXFSZ are ignored (a failed write). The
// names not every system has are tested for one by one, as coreutils does.
const int kEndingSignals[] = {
    SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
    SIGABRT, SIGSYS,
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

void openClosedStandardFiles() {
  // As gnulib's stdopen: opened the other way round from the stream's use,
  // so that using one still fails as on a closed descriptor; the root
  // folder, which neither reads nor writes, where a chroot has no /dev.
  for (int standard = STDIN_FILENO; standard <= STDERR_FILENO; ++standard) {
    if (::fcntl(standard, F_GETFD) >= 0 || errno != EBADF) continue;
    int opened = ::open("/dev/null", standard == STDIN_FILENO ? O_WRONLY : O_RDONLY);
    if (opened < 0) opened = ::open("/", O_RDONLY | O_DIRECTORY);
    if (opened >= 0 && opened != standard) ::close(opened);  // another took it: nothing to keep
  }
}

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

}  // namespace vem
