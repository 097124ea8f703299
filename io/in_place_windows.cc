// io/in_place.h on Windows.
#include "io/in_place.h"

#include <windows.h>

#include "io/file_windows.h"

namespace vem {

using windows::fromHandle;
using windows::systemPath;
using windows::toHandle;

FileHandle openInPlace(const std::string& path) {
  return fromHandle(::CreateFileW(systemPath(path).c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
}

FileHandle openOutputInPlace(const OutputPlace& place) {
  // Through the link where no path to its target is known.
  return openInPlace(place.named ? place.name : place.path);
}

// Locks the whole of a file written in place, waiting while another process
// holds it, until the handle closes: a second vem onto the same output
// writes it after the first has closed it, and no other program reads or
// writes it meanwhile (locks are binding on Windows). Devices, and file
// systems that have no locks, are written unlocked.
bool lockInPlace(FileHandle file) {
  HANDLE handle = toHandle(file);
  if (::GetFileType(handle) != FILE_TYPE_DISK) return true;
  OVERLAPPED from{};  // from the first byte, past any end the file may reach
  if (::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &from)) return true;
  const DWORD why = ::GetLastError();
  return why == ERROR_NOT_SUPPORTED || why == ERROR_INVALID_FUNCTION;
}

bool truncateFile(FileHandle file) {
  LARGE_INTEGER start{};
  return ::SetFilePointerEx(toHandle(file), start, nullptr, FILE_BEGIN) &&
         ::SetEndOfFile(toHandle(file));
}

}  // namespace vem
