// Where an output goes and how it gets there: finding the place its name
// leads to, a new file beside it committed or discarded, or the existing file
// written in place, its lock, and what a copy keeps of the file it replaces.
// What to do with an output is decided in app/output_file.cc; this says only
// what each step does.
//
// One implementation a system (output_place_posix.cc, output_place_windows.cc),
// chosen by the build; on POSIX with the Linux or generic half of
// io/output_system.h.
#pragma once

#include <string>

#include "io/file.h"

namespace vem {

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

// Sets aside room for about bytes in a new file, where the file system
// writes into room set aside faster than into none (ext4); the file's size
// stays what is written to it. The bytes set aside, 0 if none: on other
// file systems and systems, and on any failure, which the writes then meet
// for themselves.
std::int64_t reserveSpace(FileHandle file, std::int64_t bytes);

// Gives back what reserveSpace set aside beyond the bytes written (an input
// that shrank while it was copied).
void releaseUnusedSpace(FileHandle file, std::int64_t reserved);

// An existing file, for writing without truncating it; kNoFile when it
// cannot be opened. Opening a FIFO waits for its reader, interruptibly.
FileHandle openInPlace(const std::string& path);

// The place's existing file, as openInPlace: the very file found where the
// system has references (also where no name leads to it any more: a deleted
// file, a pipe behind /dev/fd/N); else whatever its name leads to by now.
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

// What an interruption removes, called by the interrupt guard
// (io/process.h) with interruptions held: the guarded new file, or the
// guarded in-place output cut to nothing. Async-signal-safe on POSIX.
void removeGuardedOutput();

}  // namespace vem
