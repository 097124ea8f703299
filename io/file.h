// Every call vem makes into the operating system: the command line, opening
// and reading the input, writing the output, file identity, making a new file
// beside the final name and moving it there, and the interrupt guard that
// removes an incomplete output.
//
// One implementation a system (file_posix.cc, file_windows.cc), chosen by the
// build, file_posix.cc with the Linux or generic half of io/output_system.h;
// nothing else in vem includes a system header.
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

// Where an output name leads: found by following its links as the system
// follows them for this process, and held so that every later step acts on
// that folder and that file even if names change meanwhile.
struct OutputPlace {
  FileInfo existing;             // what the name leads to; Missing when nothing
  FileHandle folder = kNoFile;   // the folder that holds name (POSIX); kNoFile: name is a path
  std::string name;              // the name that the copy takes in the end
  bool named = false;            // name leads to existing (or nothing is there): it can be replaced
  FileHandle reference = kNoFile;  // the existing file itself, not for reading or writing
  std::string path;              // the output name as given
  std::string tempName;          // the new file's name while it has one; empty when unnamed or none
};

// Finds the place of the output name path. False, with nothing made, for a
// link the system would not follow for this process (a protected symlink, a
// loop), a dangling link, or a folder that cannot be reached; place then
// holds nothing to release.
bool findOutputPlace(const std::string& path, OutputPlace& place);

// Closes what place holds.
void releaseOutputPlace(OutputPlace& place);

// Whether this process may write the existing file: an output protected from
// writing is refused, not replaced.
bool mayWriteOutput(const OutputPlace& place);

// Whether the folder would refuse, for this process, to let a new file take
// the existing file's name (a sticky folder and another user's file, an
// append-only folder), known before anything is written.
bool renameRefused(const OutputPlace& place);

enum class NewFileStatus { Made, FolderRefuses, Failed };

// Creates the new file in the place's folder, exclusively, and guards it:
// until it is committed or discarded, an interruption removes it. A new
// output gets the mode 0666 at creation, for the umask or the folder's
// default ACL to cut, as for any new file; a copy that replaces a file gets
// that file's owner (where allowed), mode, ACL and extended attributes, and
// never wider access than it had. The handle, or kNoFile with status
// FolderRefuses (the folder takes no new file from this process: EACCES,
// EPERM, EROFS) or Failed (any other cause: no space, no inode, no
// descriptor). place.tempName holds the new file's name where it has one
// from its creation (systems without unnamed files), and is empty whenever
// kNoFile is returned.
FileHandle createNewFile(OutputPlace& place, NewFileStatus& status);

// Closes the new file and puts it under place.name; false, with the new
// file removed, if either fails. place.tempName is empty afterwards.
bool commitNewFile(FileHandle file, OutputPlace& place);

// Closes and removes the new file. place.tempName is empty afterwards.
void discardNewFile(FileHandle file, OutputPlace& place);

// An existing file, for writing without truncating it; kNoFile when it
// cannot be opened. Opening a FIFO waits for its reader, interruptibly.
FileHandle openInPlace(const std::string& path);

// The place's existing file, as openInPlace: the very file found, also where
// no name leads to it any more (a deleted file, a pipe behind /dev/fd/N).
FileHandle openOutputInPlace(const OutputPlace& place);

// Waits until no other process holds an in-place output, then holds it until
// it is closed (an advisory lock that vem runs respect): two runs writing one
// output in place write it one after the other. True, unlocked, where the
// file system keeps no locks; false if the lock fails otherwise.
bool lockInPlace(FileHandle file);

// Cuts an output written in place to nothing: it is never left partial.
bool truncateFile(FileHandle file);

// Until released, an interruption truncates this in-place output to nothing.
void guardInPlace(FileHandle file);
void releaseInPlace();

// SIGINT, SIGTERM and SIGHUP (Ctrl-C and the like on Windows) remove the
// guarded output, then end the process by the same signal; signals ignored at
// start stay ignored. A write to a closed pipe is an error, not a death, and
// so is a write past a file-size limit.
void installInterruptGuard();

}  // namespace vem
