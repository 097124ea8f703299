// An open file: its handle, what it is, and reading, writing and closing it.
// The rest of the system layer is split by concern: io/process.h (the command
// line, the standard files), io/interrupt_guard.h, io/input.h (the input),
// io/output_place.h (where an output goes), io/new_file.h (the copy beside
// it), io/in_place.h (an output written in place), io/mapped_window.h.
//
// One implementation a system (file_posix.cc, file_windows.cc), chosen by the
// build; nothing outside io/ includes a system header (but the CPU probe
// beside the scan kernels).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vem {

// A descriptor on POSIX, a HANDLE on Windows.
using FileHandle = std::intptr_t;
inline constexpr FileHandle kNoFile = -1;

enum class FileKind { Missing, Regular, Directory, Other };  // Other: device, FIFO, socket

// Which file a name leads to: device and inode, or volume and file index.
struct FileId {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FileId&) const = default;
};

struct FileInfo {
  FileKind kind = FileKind::Missing;
  FileId id;
  // Where stamped (POSIX): the size and the times of the last change to the
  // data and to the inode, in nanoseconds.
  bool stamped = false;
  std::int64_t size = 0;
  std::int64_t modified = 0;
  std::int64_t changed = 0;
};

// Whether a and b are one file: the same identity, or the same index, size
// and both times under another device, as an overlay shows the files of its
// layers (merged/x and upper/x). Different files do not meet that by
// chance: only a snapshot of an unchanged file (btrfs, ZFS) does too.
bool sameFile(const FileInfo& a, const FileInfo& b);

FileInfo infoOfFile(FileHandle file);
FileInfo infoOfPath(const std::string& path);  // links followed
FileInfo infoOfStandardOutput();
FileHandle standardOutputFile();  // kNoFile where there is none
// Whether standard output is a device that is no terminal, such as /dev/null
// or NUL: one that keeps nothing written to it in view.
bool standardOutputIsSink();

// False if the system reports an error on closing (a write it held back).
bool closeFile(FileHandle file);

// Reads what is there, up to size bytes: the count, 0 at the end of the
// input, or -1 with error set. Interrupted reads are retried.
std::int64_t readSome(FileHandle file, std::uint8_t* buffer, std::size_t size, int& error);

// Writes all of bytes, looping on short writes; false with error set if not.
bool writeAll(FileHandle file, const std::uint8_t* bytes, std::size_t size, int& error);

}  // namespace vem
