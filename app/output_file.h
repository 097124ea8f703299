// The output file of a convert run, from its creation to its end: the one
// place that decides how it is written and what a failure leaves.
//
// A regular or new output is written to a new file beside the final name and
// renamed over it only once complete, so a failed, interrupted or concurrent
// run leaves either the complete copy or what the name held before. Where no
// new file can be made there (a read-only folder), an existing regular output
// is written in place and cut to nothing if the run fails. Outputs that are
// not regular files (devices, FIFOs) are written in place and never removed.
#pragma once

#include <string>

#include "io/file.h"

namespace vem {

struct OutputFile {
  FileHandle file = kNoFile;
  std::string finalPath;      // the name given, its links followed
  std::string tempPath;       // the new file until it is renamed; empty in place
  bool inPlaceRegular = false;  // a regular file written in place
};

enum class OutputOpening { Ready, SameAsInput, CannotOpen };

// Opens the output for path. Refuses another name for the input file, and a
// regular file that standard output also writes to, before anything is made.
OutputOpening openOutput(const std::string& path, const FileId& input, OutputFile& output);

// Ends a run whose writes all succeeded (written) by putting the output in
// place; true when it is there. Otherwise, or if that fails, abandons it.
bool finishOutput(OutputFile& output, bool written);

// Removes the new file, or cuts a regular output written in place to nothing.
void abandonOutput(OutputFile& output);

}  // namespace vem
