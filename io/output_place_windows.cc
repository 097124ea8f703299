// io/output_place.h on Windows.
#include "io/output_place.h"

#include <windows.h>

#include "io/file_windows.h"

namespace vem {

using windows::fromHandle;
using windows::systemPath;
using windows::toUtf8;

// Outputs. A place is held by path: the output's own, or its link's target
// in the long form, which names the file that the copy replaces.

bool findOutputPlace(const std::string& path, OutputPlace& place) {
  place = OutputPlace{};
  place.path = path;
  place.name = path;
  const std::wstring wide = systemPath(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // Opened through the link, as the system follows it for this process: a
    // link to nothing, a loop or a target out of reach is refused, and
    // nothing is made in its place.
    HANDLE target = ::CreateFileW(wide.c_str(), 0,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (target == INVALID_HANDLE_VALUE) return false;
    place.existing = infoOfFile(fromHandle(target));
    // The target's path in its long form (\\?\C:\...), of any length. A
    // target without one (a volume with no drive letter) is written in
    // place, through the link.
    std::wstring named(MAX_PATH, L'\0');
    DWORD length = ::GetFinalPathNameByHandleW(target, named.data(), MAX_PATH, VOLUME_NAME_DOS);
    if (length >= MAX_PATH) {
      named.resize(length);
      length = ::GetFinalPathNameByHandleW(target, named.data(), length, VOLUME_NAME_DOS);
    }
    ::CloseHandle(target);
    if (length != 0 && length < named.size()) {
      named.resize(length);
      place.name = toUtf8(named.c_str());
      place.named = true;
    }
    return true;
  }
  // Something there that cannot even be identified is refused; nothing
  // there is a new output (in a folder that its creation finds or not).
  place.existing = infoOfPath(path);
  place.named = true;
  return place.existing.kind != FileKind::Missing || attributes == INVALID_FILE_ATTRIBUTES;
}

void releaseOutputPlace(OutputPlace& place) { place.folder = place.reference = kNoFile; }

bool mayWriteOutput(const OutputPlace& place) {
  // The read-only attribute holds for administrators too (and, under wine,
  // for root, whom the file's mode would not stop).
  const std::wstring wide = systemPath(place.name);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    return false;
  }
  HANDLE file = ::CreateFileW(wide.c_str(), FILE_WRITE_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    // Held open by another program is not protected: the rename will tell.
    return ::GetLastError() == ERROR_SHARING_VIOLATION;
  }
  ::CloseHandle(file);
  return true;
}

// Windows has no sticky or append-only folders; a rename refused by an ACL,
// or by another program holding the old file, ends the run with the old
// file kept.
bool renameRefused(const OutputPlace&) { return false; }

}  // namespace vem
