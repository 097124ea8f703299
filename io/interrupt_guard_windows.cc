// io/interrupt_guard.h on Windows.
//
// The console control handler runs on a thread of its own while the run goes
// on, unlike a signal handler: it takes the lock that InterruptsHeld holds
// (while the new file is created, committed or discarded), stops the main
// thread, cleans up and ends the process.
#include "io/interrupt_guard.h"

#include <windows.h>

#include "io/file_windows.h"
#include "io/in_place.h"

namespace vem {

using windows::fromHandle;
using windows::systemPath;
using windows::toHandle;

namespace {

// Ctrl-C, Ctrl-Break or a closed console: the status a console program ends
// with when Windows' own handler ends it, and never vem's success.
constexpr DWORD kInterruptedStatus = STATUS_CONTROL_C_EXIT;

// What the control handler needs.
SRWLOCK g_lock = SRWLOCK_INIT;
HANDLE g_mainThread = nullptr;
DWORD g_mainThreadId = 0;

// What the interrupt guard removes, changed only with interruptions held.
HANDLE g_temporary = INVALID_HANDLE_VALUE;
std::wstring g_temporaryPath;
bool g_deletedOnClose = false;
HANDLE g_inPlace = INVALID_HANDLE_VALUE;

// Every console event whose default ends the process: Ctrl-C, Ctrl-Break, a
// closed console, a logoff and a shutdown.
BOOL WINAPI onConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT &&
      event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT) {
    return FALSE;
  }
  ::AcquireSRWLockExclusive(&g_lock);  // never released: the process ends here
  if (g_mainThread != nullptr && ::GetCurrentThreadId() != g_mainThreadId &&
      ::SuspendThread(g_mainThread) != static_cast<DWORD>(-1)) {
    // Suspending takes effect later; asking for the context waits for it, so
    // no write of the main thread lands after the cleanup.
    CONTEXT context{};
    context.ContextFlags = CONTEXT_CONTROL;
    ::GetThreadContext(g_mainThread, &context);
  }
  removeGuardedOutput();
  windows::restoreConsoleCodePage();
  ::TerminateProcess(::GetCurrentProcess(), kInterruptedStatus);
  return TRUE;
}

}  // namespace

void installInterruptGuard(bool writesOutput) {
  // Without an output there is nothing to remove: Ctrl-C ends the run as
  // usual.
  if (!writesOutput) return;
  // Ctrl-C ignored when vem started (a parent's choice, inherited) stays
  // ignored: Windows then never calls the handler for it. A write to a
  // closed pipe is already an error here, and there is no file-size signal.
  ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(),
                    &g_mainThread, THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, 0);
  g_mainThreadId = ::GetCurrentThreadId();
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

InterruptsHeld::InterruptsHeld() { ::AcquireSRWLockExclusive(&g_lock); }

InterruptsHeld::~InterruptsHeld() { ::ReleaseSRWLockExclusive(&g_lock); }

bool guardNewFile(FileHandle, const std::string& name, FileHandle file, bool removedOnClose) {
  g_temporary = toHandle(file);
  g_temporaryPath = systemPath(name);
  g_deletedOnClose = removedOnClose;
  return true;
}

bool newFileGuarded() { return g_temporary != INVALID_HANDLE_VALUE; }

bool newFileRemovedOnClose() { return g_deletedOnClose; }

void releaseNewFile() { g_temporary = INVALID_HANDLE_VALUE; }

void guardInPlace(FileHandle file) {
  InterruptsHeld held;
  g_inPlace = toHandle(file);
}

void releaseInPlace() {
  InterruptsHeld held;
  g_inPlace = INVALID_HANDLE_VALUE;
}

void removeGuardedOutput() {
  if (g_temporary != INVALID_HANDLE_VALUE) {
    ::CloseHandle(g_temporary);
    if (!g_deletedOnClose) ::DeleteFileW(g_temporaryPath.c_str());
  }
  if (g_inPlace != INVALID_HANDLE_VALUE) truncateFile(fromHandle(g_inPlace));
}

}  // namespace vem
