// An existing output written in place (a device, a FIFO, or a regular file
// whose folder takes no new file): opened without truncating it, locked
// against other runs, cut to nothing if the run fails.
//
// One implementation a system (in_place_posix.cc, in_place_windows.cc),
// chosen by the build.
#pragma once

#include <string>

#include "io/file.h"
#include "io/output_place.h"

namespace vem {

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

}  // namespace vem
