// io/new_file.h on Windows. The new file is also marked to be deleted when
// its last handle closes, so a crash or a killed process leaves nothing
// either.
#include "io/new_file.h"

#include <windows.h>

#include "io/file_windows.h"
#include "io/hidden_name.h"
#include "io/interrupt_guard.h"

namespace vem {

using windows::fromHandle;
using windows::systemPath;
using windows::toHandle;

namespace {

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

// The attributes of the file that the copy replaces, as a mode is kept on
// POSIX (a read-only one is refused before this).
DWORD attributesKept(const std::string& path) {
  DWORD attributes = ::GetFileAttributesW(systemPath(path).c_str());
  attributes = attributes == INVALID_FILE_ATTRIBUTES
                   ? FILE_ATTRIBUTE_NORMAL
                   : attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                   FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
  return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

// Another program (another run, an indexer, a virus scanner) may hold the
// old output open for a moment, which a move over it waits out for a short
// while before the output is given up as not replaceable.
bool moveOver(const std::wstring& from, const std::wstring& to) {
  for (DWORD waited = 0, wait = 1;; waited += wait, wait = wait < 64 ? wait * 2 : wait) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0) return true;
    const DWORD why = ::GetLastError();
    if ((why != ERROR_ACCESS_DENIED && why != ERROR_SHARING_VIOLATION &&
         why != ERROR_LOCK_VIOLATION) ||
        waited >= 3000)
      return false;
    ::Sleep(wait);
  }
}

}  // namespace

FileHandle createNewFile(OutputPlace& place, NewFileStatus& status) {
  place.tempName.clear();  // set only once the new file is there
  const std::string folder = folderOf(place.name);
  const std::string name = place.name.substr(folder.size());
  const DWORD attributes = attributesKept(place.name);
  HANDLE file = INVALID_HANDLE_VALUE;
  DWORD why = ERROR_FILE_EXISTS;
  {
    InterruptsHeld held;
    const std::string path =
        makeUnderHiddenName([&] { return folder + hiddenName(name, kNameMax, entropy()); },
                            [&](const std::string& tried) {
                              // Permissions come from the folder, as for any new file.
                              file = ::CreateFileW(systemPath(tried).c_str(),
                                                   GENERIC_WRITE | DELETE,
                                                   FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                                   CREATE_NEW, attributes, nullptr);
                              if (file != INVALID_HANDLE_VALUE) return NameTry::Made;
                              why = ::GetLastError();
                              return why == ERROR_FILE_EXISTS ? NameTry::Taken : NameTry::Failed;
                            });
    if (file != INVALID_HANDLE_VALUE) {
      place.tempName = path;
      guardNewFile(kNoFile, path, fromHandle(file), setDeleteOnClose(file, true));
    }
  }
  // Only a folder that denies this process a new file (its ACL, a
  // read-only medium) is a reason to write in place; a full disk is not.
  status = file != INVALID_HANDLE_VALUE                               ? NewFileStatus::Made
           : why == ERROR_ACCESS_DENIED || why == ERROR_WRITE_PROTECT ? NewFileStatus::FolderRefuses
                                                                      : NewFileStatus::Failed;
  return fromHandle(file);
}

Commit commitNewFile(FileHandle file, OutputPlace& place) {
  HANDLE handle = toHandle(file);
  const std::wstring from = systemPath(place.tempName);
  const std::wstring to = systemPath(place.name);
  bool closed, moved;
  {
    InterruptsHeld held;
    bool kept = !newFileRemovedOnClose() || setDeleteOnClose(handle, false);
    closed = closeFile(file);
    moved = kept && closed && moveOver(from, to);
    if (!moved && kept) ::DeleteFileW(from.c_str());
    releaseNewFile();
  }
  place.tempName.clear();
  return moved ? Commit::Done : closed ? Commit::NotNamed : Commit::NotWritten;
}

void discardNewFile(FileHandle file, OutputPlace& place) {
  const std::wstring path = systemPath(place.tempName);
  {
    InterruptsHeld held;
    closeFile(file);  // closed first: an open file's name stays
    if (!newFileRemovedOnClose()) ::DeleteFileW(path.c_str());
    releaseNewFile();
  }
  place.tempName.clear();
}

// Not done: a file's allocation size (FILE_ALLOCATION_INFO) was not
// measured to pay.
std::int64_t reserveSpace(FileHandle, std::int64_t) { return 0; }

void releaseUnusedSpace(FileHandle, std::int64_t) {}

}  // namespace vem
