// The new file that a copy is written to beside its output's name: created
// and guarded, given what it keeps of the file it replaces, then put in
// place under the output's name or discarded.
//
// One implementation a system (new_file_posix.cc, new_file_windows.cc),
// chosen by the build; on POSIX with its Linux or generic half
// (new_file_linux.cc, new_file_generic.cc; io/new_file_posix.h).
#pragma once

#include <cstdint>

#include "io/file.h"
#include "io/output_place.h"

namespace vem {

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

enum class Commit { Done, NotWritten, NotNamed };

// Closes the new file and puts it under place.name: Done. Otherwise, with
// the new file removed, NotWritten where closing it failed (a write held
// back) and NotNamed where it could not take the name. place.tempName is
// empty afterwards.
Commit commitNewFile(FileHandle file, OutputPlace& place);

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

}  // namespace vem
