// pcx/cpu_features.h on x86-64 where the C library does not tell: libgcc's
// detection, which runs its CPUID at start-up.
#include "pcx/cpu_features.h"

namespace vem {

bool cpuRunsAvx2Kernel() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") &&
         __builtin_cpu_supports("bmi");
}

bool cpuRunsAvx512Kernel() {
  return cpuRunsAvx2Kernel() && __builtin_cpu_supports("avx512f") &&
         __builtin_cpu_supports("avx512bw");
}

}  // namespace vem
