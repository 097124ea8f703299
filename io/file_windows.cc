// io/file.h on Windows: the Win32 wide-character calls, every path converted
// from UTF-8 on the way in (to its long \\?\ form where it is long) and every
// name to UTF-8 on the way out.
#include "io/file.h"

#include <windows.h>

#include "io/file_windows.h"

namespace vem {

namespace {

// One call moves at most this much, well inside a DWORD.
constexpr DWORD kMaxTransfer = DWORD{1} << 30;

// From this length on a path goes to the system in its long form (\\?\C:\...,
// \\?\UNC\server\share\...), which has no limit but the 32767 units of any
// path: MAX_PATH - 12 is the shortest limit of a Win32 path call
// (CreateDirectoryW's), and a new file's name adds to its folder's path.
// Shorter paths go as given, so that relative names, '/' separators and
// device names (NUL, CON) keep the meaning the system gives them.
constexpr std::size_t kLongPathFrom = MAX_PATH - 12;

}  // namespace

namespace windows {

std::wstring toWide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  int count = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(count), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), count);
  return wide;
}

std::string toUtf8(const wchar_t* wide) {
  int count = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (count <= 1) return {};
  std::string utf8(static_cast<std::size_t>(count), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8.data(), count, nullptr, nullptr);
  utf8.pop_back();  // the terminator
  return utf8;
}

// The path for a Win32 call: a long form is not normalised by the system,
// so it is made of the full path, which GetFullPathNameW has normalised as
// the system would (the current folder, '/', "." and "..").
std::wstring systemPath(const std::string& utf8) {
  std::wstring path = toWide(utf8);
  if (path.empty() || path.starts_with(L"\\\\?\\") || path.starts_with(L"\\??\\")) return path;
  DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return path;
  std::wstring full(size, L'\0');
  DWORD length = ::GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return path;
  full.resize(length);
  if (full.size() < kLongPathFrom) return path;
  if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
  if (full.starts_with(L"\\\\.\\")) return full;  // a device's name: as it is
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return path;
}

}  // namespace windows

using windows::fromHandle;
using windows::systemPath;
using windows::toHandle;

FileInfo infoOfFile(FileHandle file) {
  FileInfo info;
  HANDLE handle = toHandle(file);
  if (file == kNoFile) return info;
  BY_HANDLE_FILE_INFORMATION byHandle{};
  if (::GetFileType(handle) != FILE_TYPE_DISK || !::GetFileInformationByHandle(handle, &byHandle)) {
    // A console, NUL, a pipe: no volume and index, so an identity that is
    // no other file's, not even another device's.
    static std::uint64_t devices = 0;
    info.kind = FileKind::Other;
    info.id = FileId{~std::uint64_t{0}, ++devices};
    return info;
  }
  info.kind = (byHandle.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::Directory
                                                                          : FileKind::Regular;
  info.id.volume = byHandle.dwVolumeSerialNumber;
  info.id.index = std::uint64_t{byHandle.nFileIndexHigh} << 32 | byHandle.nFileIndexLow;
  return info;
}

FileInfo infoOfPath(const std::string& path) {
  // No access asked for: only the attributes are read, so a file that others
  // hold open, or that cannot be read, is still identified.
  HANDLE handle = ::CreateFileW(systemPath(path).c_str(), 0,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return FileInfo{};
  FileInfo info = infoOfFile(fromHandle(handle));
  ::CloseHandle(handle);
  return info;
}

bool closeFile(FileHandle file) { return ::CloseHandle(toHandle(file)) != 0; }

std::int64_t readSome(FileHandle file, std::uint8_t* buffer, std::size_t size, int& error) {
  DWORD got = 0;
  DWORD want = size < kMaxTransfer ? static_cast<DWORD>(size) : kMaxTransfer;
  if (::ReadFile(toHandle(file), buffer, want, &got, nullptr)) return got;
  DWORD why = ::GetLastError();
  if (why == ERROR_BROKEN_PIPE || why == ERROR_HANDLE_EOF) return 0;  // the writer has gone
  error = static_cast<int>(why);
  return -1;
}

bool writeAll(FileHandle file, const std::uint8_t* bytes, std::size_t size, int& error) {
  while (size > 0) {
    DWORD put = 0;
    DWORD want = size < kMaxTransfer ? static_cast<DWORD>(size) : kMaxTransfer;
    if (!::WriteFile(toHandle(file), bytes, want, &put, nullptr)) {
      error = static_cast<int>(::GetLastError());
      return false;
    }
    if (put == 0) {
      error = ERROR_WRITE_FAULT;
      return false;
    }
    bytes += put;
    size -= put;
  }
  return true;
}

// Nothing is mapped on Windows (io/mapped_window.h), so no write is undone.
bool cutOutputBack(FileHandle, std::int64_t, int& error) {
  error = 1;
  return false;
}

}  // namespace vem
