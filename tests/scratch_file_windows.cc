/*
 * Backs the same helpers with Win32 handles. Reads and writes work from the handle's file pointer,
 * so refilling and reading back both rewind before they start.
 */
#include "scratch_file.h"

#include <windows.h>

namespace vem::test {

namespace {

HANDLE handle(FileHandle file) { return reinterpret_cast<HANDLE>(file); }

bool rewind(FileHandle file) {
  LARGE_INTEGER start{};
  return ::SetFilePointerEx(handle(file), start, nullptr, FILE_BEGIN) != 0;
}

}  // namespace

FileHandle scratchFile() {
  wchar_t folder[MAX_PATH + 1];
  wchar_t path[MAX_PATH + 1];
  // Given 0, GetTempFileNameW creates the file itself to reserve the name, so the open below must
  // accept an existing one.
  if (::GetTempPathW(MAX_PATH + 1, folder) == 0 || ::GetTempFileNameW(folder, L"vem", 0, path) == 0)
    return kNoFile;
  HANDLE file = ::CreateFileW(path, GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  return file == INVALID_HANDLE_VALUE ? kNoFile : reinterpret_cast<FileHandle>(file);
}

bool refill(FileHandle file, const std::uint8_t* data, std::size_t size) {
  int error = 0;
  // SetEndOfFile cuts at the file pointer, so only after the rewind does it empty the file.
  return rewind(file) && ::SetEndOfFile(handle(file)) && writeAll(file, data, size, error) &&
         rewind(file);
}

std::vector<std::uint8_t> contents(FileHandle file) {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(handle(file), &size) || !rewind(file)) return {};
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size.QuadPart));
  std::size_t got = 0;
  int error = 0;
  // n starts at 1 just to enter the loop. A read of 0 ends it early, and resize then drops the
  // unfilled tail.
  for (std::int64_t n = 1; got < bytes.size() && n > 0; got += static_cast<std::size_t>(n))
    if ((n = readSome(file, bytes.data() + got, bytes.size() - got, error)) < 0) return {};
  bytes.resize(got);
  return bytes;
}

std::FILE* discardingStream() {
  static std::FILE* nowhere = std::fopen("NUL", "w");
  return nowhere;
}

}  // namespace vem::test
