// io/input.h on Windows.
#include "io/input.h"

#include <windows.h>

#include "io/file_windows.h"

namespace vem {

using windows::fromHandle;
using windows::systemPath;
using windows::toHandle;

FileHandle openInput(const std::string& path) {
  // Shared every way, so that others may go on reading, writing or renaming
  // it; a folder does not open without backup semantics.
  return fromHandle(::CreateFileW(systemPath(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
}

// A folder does not open as an input here: no read meets one.
bool isDirectoryError(int) { return false; }

bool seekInput(FileHandle file, std::int64_t offset) {
  LARGE_INTEGER to{};
  to.QuadPart = offset;
  return ::SetFilePointerEx(toHandle(file), to, nullptr, FILE_BEGIN) != 0;
}

std::int64_t bytesLeft(FileHandle file) {
  HANDLE handle = toHandle(file);
  FILE_STANDARD_INFO standard{};
  LARGE_INTEGER at{};
  LARGE_INTEGER none{};
  if (file == kNoFile || ::GetFileType(handle) != FILE_TYPE_DISK ||
      !::GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard) ||
      standard.Directory || !::SetFilePointerEx(handle, none, &at, FILE_CURRENT) ||
      standard.EndOfFile.QuadPart < at.QuadPart) {
    return -1;
  }
  return standard.EndOfFile.QuadPart - at.QuadPart;
}

}  // namespace vem
