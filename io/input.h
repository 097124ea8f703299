// The input: opening it, and what its reads need to know of it.
//
// One implementation a system (input_posix.cc, input_windows.cc), chosen by
// the build. Copying an input inside the kernel is io/kernel_copy.h.
#pragma once

#include <cstdint>
#include <string>

#include "io/file.h"

namespace vem {

// An existing file, for reading raw bytes; kNoFile when it cannot be opened.
FileHandle openInput(const std::string& path);

// Whether a read failed with error because the input is a directory.
bool isDirectoryError(int error);

// Moves the file's offset to offset: the reads and kernel copies that follow
// mapped windows start where the windows ended. False where it cannot.
bool seekInput(FileHandle file, std::int64_t offset);

// The bytes of a regular file after its offset, where the file really ends
// at its stated size (files of /proc do not); -1 when not known.
std::int64_t bytesLeft(FileHandle file);

}  // namespace vem
