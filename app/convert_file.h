// One run of vem over one input and, optionally, one output.
#pragma once

#include <string>

namespace vem {

// The run's result and the process exit status: 1 for success, as callers of
// this tool have always relied on.
inline constexpr int kRunSucceeded = 1;
inline constexpr int kRunFailed = 0;

inline constexpr char kSameFileMessage[] =
    "vem error : InputFile and OutpufFile must be different\n";

// Reports on inputPath and, when outputPath is not empty, writes its copy with
// the header normalised. Prints every message itself; returns kRunSucceeded or
// kRunFailed. A failed output that is a regular file is removed.
int convertFile(const std::string& inputPath, const std::string& outputPath);

}  // namespace vem
