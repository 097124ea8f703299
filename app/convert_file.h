// One run of vem over one input and, optionally, one output.
#pragma once

#include <cstdio>
#include <string>

#include "io/byte_stream.h"
#include "pcx/pcx_scan.h"

namespace vem {

// The run's result and the process exit status: 1 for success, as callers of
// this tool have always relied on.
inline constexpr int kRunSucceeded = 1;
inline constexpr int kRunFailed = 0;

inline constexpr char kSameFileMessage[] =
    "vem error : InputFile and OutpufFile must be different\n";

// Reports on inputPath and, when outputPath is not empty, writes its copy with
// the header normalised. Prints every message itself; returns kRunSucceeded or
// kRunFailed. A failed or interrupted run leaves no partial output.
int convertFile(const std::string& inputPath, const std::string& outputPath);

struct PassResult {
  ScanStats stats;
  bool readFailed = false;  // the input could not be read: stopped there
};

// The header stage and the data stage over open streams, as convertFile runs
// them between opening and closing its files: reads the header and prints its
// lines on report; converting (out present), normalises it, prints the
// conversion lines and writes it; then scans and copies the trailer. The
// statistics are left to the caller, to print once the output is finished.
PassResult runPass(InputStream& in, OutputStream* out, std::FILE* report = stdout);

}  // namespace vem
