// io/file.h on Windows: the Win32 wide-character calls, every path converted
// from UTF-8 on the way in (to its long \\?\ form where it is long) and every
// argument to UTF-8 on the way out.
//
// The console control handler runs on a thread of its own while the run goes
// on, unlike a signal handler: it takes the lock that creating, committing and
// discarding the new file hold, stops the main thread, cleans up and ends the
// process. The new file is also marked to be deleted when its last handle
// closes, so a crash or a killed process leaves nothing either.
#include "io/file.h"
#include "io/hidden_name.h"

#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <cstdlib>
#include <cwchar>

namespace vem {

namespace {

// Ctrl-C, Ctrl-Break or a closed console: the status a console program ends
// with when Windows' own handler ends it, and never vem's success.
constexpr DWORD kInterruptedStatus = STATUS_CONTROL_C_EXIT;

// One call moves at most this much, well inside a DWORD.
constexpr DWORD kMaxTransfer = DWORD{1} << 30;

HANDLE toHandle(FileHandle file) { return reinterpret_cast<HANDLE>(file); }
FileHandle fromHandle(HANDLE handle) {
  return handle == INVALID_HANDLE_VALUE ? kNoFile : reinterpret_cast<FileHandle>(handle);
}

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

// From this length on a path goes to the system in its long form (\\?\C:\...,
// \\?\UNC\server\share\...), which has no limit but the 32767 units of any
// path: MAX_PATH - 12 is the shortest limit of a Win32 path call
// (CreateDirectoryW's), and a new file's name adds to its folder's path.
// Shorter paths go as given, so that relative names, '/' separators and
// device names (NUL, CON) keep the meaning the system gives them.
constexpr std::size_t kLongPathFrom = MAX_PATH - 12;

bool startsWith(const std::wstring& text, const wchar_t* prefix) {
  return text.compare(0, std::wcslen(prefix), prefix) == 0;
}

// The path for a Win32 call: a long form is not normalised by the system,
// so it is made of the full path, which GetFullPathNameW has normalised as
// the system would (the current folder, '/', "." and "..").
std::wstring systemPath(const std::string& utf8) {
  std::wstring path = toWide(utf8);
  if (path.empty() || startsWith(path, L"\\\\?\\") || startsWith(path, L"\\??\\")) return path;
  DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return path;
  std::wstring full(size, L'\0');
  DWORD length = ::GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return path;
  full.resize(length);
  if (full.size() < kLongPathFrom) return path;
  if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
  if (startsWith(full, L"\\\\.\\")) return full;  // a device's name: as it is
  if (startsWith(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return path;
}

// The console's output code page when vem started, put back when it ends:
// the console outlives the run.
UINT g_savedOutputCodePage = 0;

void restoreConsoleCodePage() {
  if (g_savedOutputCodePage != 0) ::SetConsoleOutputCP(g_savedOutputCodePage);
}

// The arguments and the report are UTF-8: a console shows them as such.
void showUtf8OnConsole() {
  DWORD mode = 0;
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE || !::GetConsoleMode(out, &mode)) return;
  UINT current = ::GetConsoleOutputCP();
  if (current == CP_UTF8 || !::SetConsoleOutputCP(CP_UTF8)) return;
  g_savedOutputCodePage = current;
  std::atexit(restoreConsoleCodePage);
}

// What the control handler needs, guarded by g_lock.
SRWLOCK g_lock = SRWLOCK_INIT;
HANDLE g_mainThread = nullptr;
DWORD g_mainThreadId = 0;
HANDLE g_temporary = INVALID_HANDLE_VALUE;
std::wstring g_temporaryPath;
bool g_deletedOnClose = false;
HANDLE g_inPlace = INVALID_HANDLE_VALUE;

bool truncateHandle(HANDLE file) {
  LARGE_INTEGER start{};
  return ::SetFilePointerEx(file, start, nullptr, FILE_BEGIN) && ::SetEndOfFile(file);
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  ::AcquireSRWLockExclusive(&g_lock);  // never released: the process ends here
  if (g_mainThread != nullptr && ::GetCurrentThreadId() != g_mainThreadId &&
      ::SuspendThread(g_mainThread) != static_cast<DWORD>(-1)) {
    // Suspending takes effect later; asking for the context waits for it, so
    // no write of the main thread lands after the cleanup.
    CONTEXT context{};
    context.ContextFlags = CONTEXT_CONTROL;
    ::GetThreadContext(g_mainThread, &context);
  }
  if (g_temporary != INVALID_HANDLE_VALUE) {
    ::CloseHandle(g_temporary);
    if (!g_deletedOnClose) ::DeleteFileW(g_temporaryPath.c_str());
  }
  if (g_inPlace != INVALID_HANDLE_VALUE) truncateHandle(g_inPlace);
  restoreConsoleCodePage();
  ::TerminateProcess(::GetCurrentProcess(), kInterruptedStatus);
  return TRUE;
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

std::vector<std::string> commandLine(int argc, char** argv) {
  showUtf8OnConsole();
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(toUtf8(wide[i]));
  ::LocalFree(wide);
  return args;
}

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

FileInfo infoOfStandardOutput() {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr) return FileInfo{};
  return infoOfFile(fromHandle(out));
}

FileHandle openInput(const std::string& path) {
  // Shared every way, so that others may go on reading, writing or renaming
  // it; a folder does not open without backup semantics.
  return fromHandle(::CreateFileW(systemPath(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
}

// A folder does not open as an input here: no read meets one.
bool isDirectoryError(int) { return false; }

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

std::int64_t copyInKernel(FileHandle, FileHandle) { return 0; }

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
  ::AcquireSRWLockExclusive(&g_lock);
  HANDLE file = INVALID_HANDLE_VALUE;
  DWORD why = ERROR_FILE_EXISTS;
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
  ::ReleaseSRWLockExclusive(&g_lock);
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
  ::AcquireSRWLockExclusive(&g_lock);
  bool kept = !g_deletedOnClose || setDeleteOnClose(handle, false);
  bool closed = ::CloseHandle(handle) != 0;
  bool moved = kept && closed &&
               ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
  if (!moved && kept) ::DeleteFileW(from.c_str());
  g_temporary = INVALID_HANDLE_VALUE;
  ::ReleaseSRWLockExclusive(&g_lock);
  place.tempName.clear();
  return moved;
}

void discardNewFile(FileHandle file, OutputPlace& place) {
  const std::wstring path = systemPath(place.tempName);
  ::AcquireSRWLockExclusive(&g_lock);
  ::CloseHandle(toHandle(file));  // closed first: an open file's name stays
  if (!g_deletedOnClose) ::DeleteFileW(path.c_str());
  g_temporary = INVALID_HANDLE_VALUE;
  ::ReleaseSRWLockExclusive(&g_lock);
  place.tempName.clear();
}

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
  ::AcquireSRWLockExclusive(&g_lock);
  g_inPlace = toHandle(file);
  ::ReleaseSRWLockExclusive(&g_lock);
}

void releaseInPlace() {
  ::AcquireSRWLockExclusive(&g_lock);
  g_inPlace = INVALID_HANDLE_VALUE;
  ::ReleaseSRWLockExclusive(&g_lock);
}

void installInterruptGuard(bool writesOutput) {
  // Without an output there is nothing to remove: Ctrl-C ends the run as
  // usual.
  if (!writesOutput) return;
  // Ctrl-C ignored when vem started (a parent's choice, inherited) stays
  // ignored: Windows then never calls the handler for it. A write to a
  // closed pipe is already an error here, and there is no file-size signal.
  ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(),
                    &g_mainThread, THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, 0);
  g_mainThreadId = ::GetCurrentThreadId();
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

}  // namespace vem
