// Every call vem makes into the operating system: the command line, opening
// and reading the input, writing the output, file identity, making a new file
// beside the final name and moving it there, and the interrupt guard that
// removes an incomplete output.
//
// One implementation a system (file_posix.cc, file_windows.cc), chosen by the
// build; nothing else in vem includes a system header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vem {

// A descriptor on POSIX, a HANDLE on Windows.
using FileHandle = std::intptr_t;
inline constexpr FileHandle kNoFile = -1;

// The arguments as byte strings, program name first: as passed on POSIX,
// converted from UTF-16 to UTF-8 on Windows.
std::vector<std::string> commandLine(int argc, char** argv);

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
};

FileInfo infoOfFile(FileHandle file);
FileInfo infoOfPath(const std::string& path);  // links followed
FileInfo infoOfStandardOutput();

// An existing file, for reading raw bytes; kNoFile when it cannot be opened.
FileHandle openInput(const std::string& path);

// Whether a read failed with error because the input is a directory.
bool isDirectoryError(int error);

// False if the system reports an error on closing (a write it held back).
bool closeFile(FileHandle file);

// Reads what is there, up to size bytes: the count, 0 at the end of the
// input, or -1 with error set. Interrupted reads are retried.
std::int64_t readSome(FileHandle file, std::uint8_t* buffer, std::size_t size, int& error);

// Writes all of bytes, looping on short writes; false with error set if not.
bool writeAll(FileHandle file, const std::uint8_t* bytes, std::size_t size, int& error);

// The bytes of a regular file after its offset, where the file really ends
// at its stated size (files of /proc do not); -1 when not known.
std::int64_t bytesLeft(FileHandle file);

// Copies from the input's offset to the output's inside the kernel, until the
// end or the first failure, and returns how many bytes it moved: 0 where the
// system has no such call. The caller reads and writes whatever is left, which
// also confirms an end that the kernel copy saw.
std::int64_t copyInKernel(FileHandle from, FileHandle to);

// Output files. A regular or new output is written to a new file beside the
// final name and renamed over it when complete; an output that is not a
// regular file (a device, a FIFO) is written in place.

// The name that the output replaces in the end: path with its symbolic links
// followed (the link stays; its target is replaced). False for a loop.
bool resolveLinks(const std::string& path, std::string& resolved);

// Whether this process may write the existing file at path: an output
// protected from writing is refused, not replaced.
bool mayWrite(const std::string& path);

// Creates a new, empty file beside finalPath, exclusively, with the mode (and,
// where allowed, the owner) of the file that it will replace, or the usual mode
// of a new file when there is none, and guards it: until it is committed or
// discarded, an interruption removes it. kNoFile when it cannot be made.
FileHandle createTemporary(const std::string& finalPath, std::string& tempPath);

// Closes the new file and renames it over finalPath; false, with the new file
// removed, if either fails.
bool commitTemporary(FileHandle file, const std::string& tempPath, const std::string& finalPath);

// Closes and removes the new file.
void discardTemporary(FileHandle file, const std::string& tempPath);

// An existing output, for writing without truncating it; kNoFile when it
// cannot be opened. Opening a FIFO waits for its reader, interruptibly.
FileHandle openInPlace(const std::string& path);

// Cuts an output written in place to nothing: it is never left partial.
bool truncateFile(FileHandle file);

// Until released, an interruption truncates this in-place output to nothing.
void guardInPlace(FileHandle file);
void releaseInPlace();

// SIGINT, SIGTERM and SIGHUP (Ctrl-C and the like on Windows) remove the
// guarded output, then end the process by the same signal; signals ignored at
// start stay ignored. A write to a closed pipe is an error, not a death, and
// so is a write past a file-size limit (standard output's too). Without an
// output file (writesOutput false) no interrupt is handled: there is nothing
// to remove.
void installInterruptGuard(bool writesOutput);

}  // namespace vem
