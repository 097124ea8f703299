// The whole pass (header, scan, trailer copy) on an in-memory file, in both
// modes: the copy must be the input with only bytes 4 to 15 rewritten, and
// the counts must add up to the input's length (see tests/pass_check.h).
//
//   cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DVEM_FUZZ=ON
//   cmake --build build-fuzz --target fuzz_pass
//   build-fuzz/fuzz/fuzz_pass fuzz/corpus/pass
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "pass_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string problem = vem::test::passProblem(data, size);
  FUZZ_CHECK(problem.empty(), "%s", problem.c_str());
  return 0;
}
