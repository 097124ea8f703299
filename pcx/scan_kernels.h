// The image-data scan over blocks of memory, resumable at any byte.
//
// A plain scan branches on every byte and mispredicts on photo-like data. These
// kernels classify 64 bytes at a time instead: after any byte below 0xC0 the
// next byte starts a packet, and inside a stretch of bytes >= 0xC0 that starts
// on a packet, packets alternate run byte, value byte. Which bytes are run
// bytes, value bytes and literals is then a parity within each stretch, found
// with a few 64-bit mask operations (the trick SIMD JSON parsers use for
// backslash runs). Only the 64 bytes in which the count passes the image size
// are walked byte by byte.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vem {

struct ScanState {
  std::int64_t imageSize = 0;
  std::int64_t pixels = 0;
  std::int64_t maxRun = 0;
  int pendingRun = -1;  // count of a run byte whose value byte is the next byte
  bool done = false;    // more than imageSize pixels: the next byte is trailer
};

ScanState startScan(std::int64_t imageSize);

enum class ScanKernel {
  Portable,  // 64-bit integer operations only
  Avx2,      // x86-64 with AVX2, chosen at run time
  Avx512,    // x86-64 with AVX-512 BW (and AVX2), chosen at run time before AVX2
  Neon,      // aarch64, where NEON is always there
};

// Every kernel, available on this machine or not: what the tests go through.
inline constexpr ScanKernel kScanKernels[] = {ScanKernel::Portable, ScanKernel::Avx2,
                                              ScanKernel::Avx512, ScanKernel::Neon};
const char* kernelName(ScanKernel kernel);

bool kernelAvailable(ScanKernel kernel);
ScanKernel fastestKernel();

// Scans [data, data + size) from state and returns how many bytes belong to
// the image data: all of them unless the scan ends inside (then state.done).
std::size_t scanSpan(ScanState& state, const std::uint8_t* data, std::size_t size,
                     ScanKernel kernel);

}  // namespace vem
