// io/output_place.h on Windows. The new file is also marked to be deleted
// when its last handle closes, so a crash or a killed process leaves nothing
// either.
#include "io/output_place.h"

#include <windows.h>

#include <algorithm>

#include "io/file_windows.h"
#include "io/hidden_name.h"
#include "io/process.h"

namespace vem {

using windows::fromHandle;
using windows::systemPath;
using windows::toHandle;
using windows::toUtf8;

namespace {

// What the interrupt guard removes, changed only with interruptions held.
HANDLE g_temporary = INVALID_HANDLE_VALUE;
std::wstring g_temporaryPath;
bool g_deletedOnClose = false;
HANDLE g_inPlace = INVALID_HANDLE_VALUE;

bool truncateHandle(HANDLE file) {
  LARGE_INTEGER start{};
  return ::SetFilePointerEx(file, start, nullptr, FILE_BEGIN) && ::SetEndOfFile(file);
}

// The folder part of path, separator included: empty for a bare name.
std::string folderOf(const std::string& path) {
  std::size_t cut = path.find_last_of("/\\:");
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

// The most a name may hold: 255 UTF-16 units on Windows, and 255 bytes of
// UTF-8 on the Unix file systems that wine and Samba keep Windows names on.
// A UTF-16 unit takes at least one byte of UTF-8, so a name of 255 bytes
// fits both.
constexpr std::size_t kNameMax = 255;

std::uint64_t entropy() {
  LARGE_INTEGER now{};
  ::QueryPerformanceCounter(&now);
  return static_cast<std::uint64_t>(now.QuadPart) ^ (std::uint64_t{::GetCurrentProcessId()} << 32);
}

bool setDeleteOnClose(HANDLE file, bool remove) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = remove ? TRUE : FALSE;
  return ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

// Locks the whole of a file written in place, waiting while another process
// holds it, until the handle closes: a second vem onto the same output
// writes it after the first has closed it, and no other program reads or
// writes it meanwhile (locks are binding on Windows). Devices, and file
// systems that have no locks, are written unlocked.
bool lockWholeFile(HANDLE file) {
  if (::GetFileType(file) != FILE_TYPE_DISK) return true;
  OVERLAPPED from{};  // from the first byte, past any end the file may reach
  if (::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &from)) return true;
  const DWORD why = ::GetLastError();
  return why == ERROR_NOT_SUPPORTED || why == ERROR_INVALID_FUNCTION;
}

}  // namespace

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

FileHandle createNewFile(OutputPlace& place, NewFileStatus& status) {
  place.tempName.clear();  // set only once the new file is there
  const std::string folder = folderOf(place.name);
  const std::string name = place.name.substr(folder.size());
  // The attributes of the file it replaces, as a mode is kept on POSIX (a
  // read-only one is refused before this).
  DWORD attributes = ::GetFileAttributesW(systemPath(place.name).c_str());
  attributes = attributes == INVALID_FILE_ATTRIBUTES
                   ? FILE_ATTRIBUTE_NORMAL
                   : attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                   FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
  if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
  HANDLE file = INVALID_HANDLE_VALUE;
  DWORD why = ERROR_FILE_EXISTS;
  {
    InterruptsHeld held;
    std::string path;
    for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
      path = folder + hiddenName(name, kNameMax, entropy());
      // Permissions come from the folder, as for any new file.
      file = ::CreateFileW(systemPath(path).c_str(), GENERIC_WRITE | DELETE,
                           FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW, attributes,
                           nullptr);
      if (file == INVALID_HANDLE_VALUE) why = ::GetLastError();
      if (why != ERROR_FILE_EXISTS) break;
    }
    if (file != INVALID_HANDLE_VALUE) {
      place.tempName = path;
      g_temporary = file;
      g_temporaryPath = systemPath(path);
      g_deletedOnClose = setDeleteOnClose(file, true);
    }
  }
  // Only a folder that denies this process a new file (its ACL, a
  // read-only medium) is a reason to write in place; a full disk is not.
  status = file != INVALID_HANDLE_VALUE                                ? NewFileStatus::Made
           : why == ERROR_ACCESS_DENIED || why == ERROR_WRITE_PROTECT ? NewFileStatus::FolderRefuses
                                                                        : NewFileStatus::Failed;
  return fromHandle(file);
}

bool commitNewFile(FileHandle file, OutputPlace& place) {
  HANDLE handle = toHandle(file);
  const std::wstring from = systemPath(place.tempName);
  const std::wstring to = systemPath(place.name);
  bool moved;
  {
    InterruptsHeld held;
    bool kept = !g_deletedOnClose || setDeleteOnClose(handle, false);
    bool closed = ::CloseHandle(handle) != 0;
    moved = kept && closed &&
            ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
    if (!moved && kept) ::DeleteFileW(from.c_str());
    g_temporary = INVALID_HANDLE_VALUE;
  }
  place.tempName.clear();
  return moved;
}

void discardNewFile(FileHandle file, OutputPlace& place) {
  const std::wstring path = systemPath(place.tempName);
  {
    InterruptsHeld held;
    ::CloseHandle(toHandle(file));  // closed first: an open file's name stays
    if (!g_deletedOnClose) ::DeleteFileW(path.c_str());
    g_temporary = INVALID_HANDLE_VALUE;
  }
  place.tempName.clear();
}

// Not done: a file's allocation size (FILE_ALLOCATION_INFO) was not
// measured to pay.
std::int64_t reserveSpace(FileHandle, std::int64_t) { return 0; }

void releaseUnusedSpace(FileHandle, std::int64_t) {}

FileHandle openInPlace(const std::string& path) {
  return fromHandle(::CreateFileW(systemPath(path).c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
}

FileHandle openOutputInPlace(const OutputPlace& place) {
  // Through the link where no path to its target is known.
  return openInPlace(place.named ? place.name : place.path);
}

bool lockInPlace(FileHandle file) { return lockWholeFile(toHandle(file)); }

bool truncateFile(FileHandle file) { return truncateHandle(toHandle(file)); }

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
  if (g_inPlace != INVALID_HANDLE_VALUE) truncateHandle(g_inPlace);
}

}  // namespace vem
