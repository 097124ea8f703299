// The whole pass (header, scan, trailer copy) on an in-memory file, in both
// modes: the copy must be the input with only bytes 4 to 15 rewritten, and
// the counts must add up to the input's length (see tests/pass_check.h).
// Then the same read from a file in blocks whose size the last byte chooses,
// so that blocks end at every place of the header, the packets and the
// trailer, which is measured or copied by the kernel: it must agree. Then
// once more with the blocks after the first mapped, in windows whose size
// the last byte but one chooses.
// Its corpus is fuzz/corpus/fuzz_pass; how to build the target and run it on a
// scratch copy of that: docs/development.md (Fuzzing).
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "pass_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string problem = vem::test::passProblem(data, size);
  FUZZ_CHECK(problem.empty(), "%s", problem.c_str());
  const std::size_t blockSize = size > 0 ? 1u + data[size - 1] % 160u : 1u;
  const std::string streamed = vem::test::filePassProblem(data, size, blockSize);
  FUZZ_CHECK(streamed.empty(), "%s", streamed.c_str());
  // And through mapped windows after a first block that holds the header:
  // one to three pages, less up to 255 bytes, so that they end anywhere in a
  // page (smaller ones, a mapping each few bytes, would slow fuzzing down).
  const std::size_t choice = size > 1 ? data[size - 2] : 0u;
  const std::size_t windowSize = 4096u * (1u + choice % 3u) - choice;
  // Windows all mapped, or mapped and read by turns.
  const auto windows = (choice & 0x80) != 0 ? vem::WindowChoice::Alternating
                                            : vem::WindowChoice::AlwaysMapped;
  const std::string mapped =
      vem::test::filePassProblem(data, size, 127u + blockSize, windowSize, windows);
  FUZZ_CHECK(mapped.empty(), "%s", mapped.c_str());
  return 0;
}
