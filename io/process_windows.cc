// io/process.h on Windows.
//
// The console control handler runs on a thread of its own while the run goes
// on, unlike a signal handler: it takes the lock that InterruptsHeld holds
// (while the new file is created, committed or discarded), stops the main
// thread, cleans up and ends the process.
#include "io/process.h"

#include <windows.h>

#include <shellapi.h>

#include <cstdlib>

#include "io/file_windows.h"
#include "io/output_place.h"

namespace vem {

namespace {

// Ctrl-C, Ctrl-Break or a closed console: the status a console program ends
// with when Windows' own handler ends it, and never vem's success.
constexpr DWORD kInterruptedStatus = STATUS_CONTROL_C_EXIT;

// The console's output code page when vem started, put back when it ends:
// the console outlives the run.
UINT g_savedOutputCodePage = 0;

void restoreConsoleCodePage() {
  if (g_savedOutputCodePage != 0) ::SetConsoleOutputCP(g_savedOutputCodePage);
}

// The arguments and the report are UTF-8: a console shows them as such.
void showUtf8OnConsole() {
  DWORD mode = 0;
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE || !::GetConsoleMode(out, &mode)) return;
  UINT current = ::GetConsoleOutputCP();
  if (current == CP_UTF8 || !::SetConsoleOutputCP(CP_UTF8)) return;
  g_savedOutputCodePage = current;
  std::atexit(restoreConsoleCodePage);
}

// What the control handler needs.
SRWLOCK g_lock = SRWLOCK_INIT;
HANDLE g_mainThread = nullptr;
DWORD g_mainThreadId = 0;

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
  restoreConsoleCodePage();
  ::TerminateProcess(::GetCurrentProcess(), kInterruptedStatus);
  return TRUE;
}

}  // namespace

// Handles are not taken lowest number first: a closed one is never reused.
void openClosedStandardFiles() {}

std::vector<std::string> commandLine(int argc, char** argv) {
  showUtf8OnConsole();
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(windows::toUtf8(wide[i]));
  ::LocalFree(wide);
  return args;
}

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

}  // namespace vem
