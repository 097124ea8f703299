// What must hold of any run of the whole pass, whatever the input: for the
// fuzzer and the mutation test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "io/byte_stream.h"

namespace vem::test {

// Runs the pass on data in report mode and in convert mode, in memory. Empty
// when all holds: the copy is the input with only bytes 4 to 15 rewritten,
// its window at 0,0 and its resolution words its width and height, and the
// header, the image data and the trailer add up to the input. Else what
// failed.
std::string passProblem(const std::uint8_t* data, std::size_t size);

// The same pass read from a file in blocks of blockSize bytes, and in convert
// mode written to a file: empty when both modes give what the in-memory pass
// gives, statistics and copied bytes alike. Else what differs. With a
// windowSize, every block after the first (of at least 128 bytes, so that it
// holds the header) is a window of that size, mapped (where the system maps)
// or read as choice says.
std::string filePassProblem(const std::uint8_t* data, std::size_t size, std::size_t blockSize,
                            std::size_t windowSize = 0,
                            WindowChoice choice = WindowChoice::AlwaysMapped);

}  // namespace vem::test
