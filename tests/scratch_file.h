// Files for checks that run thousands of times a second (the fuzz target of
// the whole pass): made once, refilled and read back through io/file.h
// handles. One source file a system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "io/file.h"

namespace vem::test {

// A new file open for reading and writing, gone when the process ends;
// kNoFile if none can be made.
FileHandle scratchFile();

// Makes data the whole of the file and moves its offset to the start.
bool refill(FileHandle file, const std::uint8_t* data, std::size_t size);

// The whole of the file; its offset is left anywhere.
std::vector<std::uint8_t> contents(FileHandle file);

// A stream that takes a report and keeps none of it.
std::FILE* discardingStream();

}  // namespace vem::test
