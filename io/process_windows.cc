// io/process.h on Windows.
#include "io/process.h"

#include <windows.h>

#include <shellapi.h>

#include <cstdlib>

#include "io/file_windows.h"

namespace vem {

using windows::fromHandle;

namespace {

// The console's output code page when vem started, put back when it ends:
// the console outlives the run.
UINT g_savedOutputCodePage = 0;

}  // namespace

void windows::restoreConsoleCodePage() {
  if (g_savedOutputCodePage != 0) ::SetConsoleOutputCP(g_savedOutputCodePage);
}

void showUtf8OnConsole() {
  DWORD mode = 0;
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE || !::GetConsoleMode(out, &mode)) return;
  UINT current = ::GetConsoleOutputCP();
  if (current == CP_UTF8 || !::SetConsoleOutputCP(CP_UTF8)) return;
  g_savedOutputCodePage = current;
  std::atexit(windows::restoreConsoleCodePage);
}

// Handles are not taken lowest number first: a closed one is never reused.
void openClosedStandardFiles() {}

std::vector<std::string> commandLine(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(windows::toUtf8(wide[i]));
  ::LocalFree(wide);
  return args;
}

FileInfo infoOfStandardOutput() {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr) return FileInfo{};
  return infoOfFile(fromHandle(out));
}

FileHandle standardOutputFile() {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  return out == nullptr || out == INVALID_HANDLE_VALUE ? kNoFile : fromHandle(out);
}

bool standardOutputIsSink() {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  return out != nullptr && out != INVALID_HANDLE_VALUE && ::GetFileType(out) == FILE_TYPE_CHAR &&
         ::GetConsoleMode(out, &mode) == 0;
}

}  // namespace vem
