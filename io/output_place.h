// Where an output goes: the place its name leads to, found by following its
// links as the system does, and what that place allows (writing the file,
// replacing its name). The new file made there is io/new_file.h; writing the
// existing file in place, io/in_place.h; what an interruption removes,
// io/interrupt_guard.h. What to do with an output is decided in
// app/output_file.cc; these say only what each step does.
//
// One implementation a system (output_place_posix.cc, output_place_windows.cc),
// chosen by the build; on POSIX with its Linux or generic half
// (output_place_linux.cc, output_place_generic.cc; io/output_place_posix.h).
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
  FileInfo existing;            // what the name leads to; Missing when nothing
  FileHandle folder = kNoFile;  // the folder that holds name (POSIX); kNoFile: name is a path
  std::string name;             // the name that the copy takes in the end
  bool named = false;           // name leads to existing (or nothing is there): it can be replaced
  FileHandle reference = kNoFile;  // the existing file itself, not for reading or writing
  std::string path;                // the output name as given
  std::string tempName;  // the new file's name while it has one; empty when unnamed or none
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

}  // namespace vem
