// io/process.h on Windows.
#include "io/process.h"

#include <windows.h>

#include <shellapi.h>

#include <cstdlib>

#include "io/file_windows.h"

namespace vem {

namespace {

// The console's output code page when vem started, put back when it ends:
// the console outlives the run.
UINT g_savedOutputCodePage = 0;

// The arguments and the report are UTF-8: a console shows them as such.
void showUtf8OnConsole() {
  DWORD mode = 0;
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE || !::GetConsoleMode(out, &mode)) return;
  UINT current = ::GetConsoleOutputCP();
  if (current == CP_UTF8 || !::SetConsoleOutputCP(CP_UTF8)) return;
  g_savedOutputCodePage = current;
  std::atexit(windows::restoreConsoleCodePage);
}

}  // namespace

void windows::restoreConsoleCodePage() {
  if (g_savedOutputCodePage != 0) ::SetConsoleOutputCP(g_savedOutputCodePage);
}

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

}  // namespace vem
