// What the Windows sources of io/ share (file_windows.cc has them): handles,
// and paths converted between UTF-8 and the system's UTF-16. Only io/
// includes this.
#pragma once

#include <windows.h>

#include <string>

#include "io/file.h"

namespace vem::windows {

inline HANDLE toHandle(FileHandle file) { return reinterpret_cast<HANDLE>(file); }
inline FileHandle fromHandle(HANDLE handle) {
  return handle == INVALID_HANDLE_VALUE ? kNoFile : reinterpret_cast<FileHandle>(handle);
}

std::wstring toWide(const std::string& utf8);
std::string toUtf8(const wchar_t* wide);

// The path for a Win32 call: as given where it is short, else in its long
// \\?\ form, which has no limit but the 32767 units of any path.
std::wstring systemPath(const std::string& utf8);

// Puts back the console's output code page that commandLine set
// (process_windows.cc), for the interrupt guard, which ends the process
// without running what atexit registered.
void restoreConsoleCodePage();

}  // namespace vem::windows
