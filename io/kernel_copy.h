// Copying between two files inside the kernel, the bytes never passing
// through the process.
//
// kernel_copy_range.cc where the system has copy_file_range, else
// kernel_copy_none.cc, chosen by the build.
#pragma once

#include <cstdint>

#include "io/file.h"

namespace vem {

// Copies from the input's offset to the output's inside the kernel, until the
// end or the first failure, and returns how many bytes it moved: 0 where the
// system has no such call. The caller reads and writes whatever is left, which
// also confirms an end that the kernel copy saw.
std::int64_t copyInKernel(FileHandle from, FileHandle to);

}  // namespace vem
