// The output file of a convert run, from its creation to its end: the one
// place that decides how it is written and what a failure leaves.
//
// A regular or new output is written to a new file beside the final name and
// renamed over it only once complete, so a failed, interrupted or concurrent
// run leaves either the complete copy or what the name held before. Only
// where the folder refuses a new file, or would refuse the rename, is an
// existing regular output written in place, locked against other runs, and
// cut to nothing if the run fails; that is decided before anything is
// written. Outputs that are not regular files (devices, FIFOs, pipes) are
// written in place and never removed.
#pragma once

#include <string>

#include "io/output_place.h"

namespace vem {

struct OutputFile {
  FileHandle file = kNoFile;
  OutputPlace place;            // where it goes; its tempName is the new file's
  bool newFile = false;         // a new file until it is put in place
  bool inPlaceRegular = false;  // a regular file written in place
  std::int64_t reserved = 0;    // bytes set aside in the new file for the copy
};

enum class OutputOpening { Ready, SameAsInput, CannotOpen };

// Opens the output for path. Refuses another name for the input file (open
// as inputFile; as oneFile tells), and the file standard output writes to,
// whatever its kind (but a sink such as /dev/null), before anything is made
// or opened for writing.
OutputOpening openOutput(const std::string& path, const FileInfo& input, FileHandle inputFile,
                         OutputFile& output);

enum class OutputFinish { Done, NotWritten, NotReplaced };

// Ends a run whose writes all succeeded (written) by putting the output in
// place: Done when it is there. Otherwise, or if that fails, abandons it:
// NotReplaced where the copy could not take an existing output's name (held
// open by another program on Windows, once waited for a short while),
// NotWritten for the rest.
OutputFinish finishOutput(OutputFile& output, bool written);

// Removes the new file, or cuts a regular output written in place to nothing.
void abandonOutput(OutputFile& output);

// The same for a run that cannot go on and ends at once (out of memory), as
// an interruption would: the output that is guarded then.
void abandonGuardedOutput();

}  // namespace vem
