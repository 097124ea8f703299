// pcx/cpu_features.h with glibc on x86-64 (2.33 and later): the CPUID bits it
// read when it started, so no CPUID here (each one a trap in a virtual
// machine). The choice is libgcc's, exactly: the bits as the processor has
// them, whatever GLIBC_TUNABLES masks for glibc's own use, and the vector
// state as the system keeps it (XCR0, read by XGETBV, which does not trap).
#include "pcx/cpu_features.h"

#include <cstdint>
#include <sys/platform/x86.h>

namespace vem {

namespace {

// Whether XCR0 has all of state: the system saves those registers.
bool systemKeepsVectorState(std::uint32_t state) {
  if (!CPU_FEATURE_PRESENT(OSXSAVE)) return false;
  std::uint32_t low;
  std::uint32_t high;
  asm("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (low & state) == state;
}

constexpr std::uint32_t kSseAndYmm = 0x2 | 0x4;
constexpr std::uint32_t kMaskAndZmm = 0x20 | 0x40 | 0x80;  // k0-7, ZMM0-15's upper halves, ZMM16-31

}  // namespace

bool cpuRunsAvx2Kernel() {
  return CPU_FEATURE_PRESENT(AVX2) && CPU_FEATURE_PRESENT(POPCNT) && CPU_FEATURE_PRESENT(BMI1) &&
         systemKeepsVectorState(kSseAndYmm);
}

bool cpuRunsAvx512Kernel() {
  return cpuRunsAvx2Kernel() && CPU_FEATURE_PRESENT(AVX512F) && CPU_FEATURE_PRESENT(AVX512BW) &&
         systemKeepsVectorState(kSseAndYmm | kMaskAndZmm);
}

}  // namespace vem
