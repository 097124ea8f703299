// What the processor offers the scan kernels.
//
// One implementation a build: cpu_x86_glibc.cc reads what the C library found
// when it started (no CPUID of its own, and no constructor run at every start
// as libgcc's __builtin_cpu_supports brings); cpu_x86_builtin.cc asks libgcc,
// where the C library does not tell (Windows, other C libraries).
#pragma once

namespace vem {

// AVX2, POPCNT and BMI1 are there and the system keeps the vector state:
// what the AVX2 kernel needs. x86-64 only.
bool cpuRunsAvx2Kernel();

// All that, AVX-512 F and BW, and the system keeps the mask and ZMM
// registers: what the AVX-512 kernel needs. x86-64 only.
bool cpuRunsAvx512Kernel();

}  // namespace vem
