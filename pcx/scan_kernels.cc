#include "pcx/scan_kernels.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__x86_64__) && !defined(VEM_NO_AVX2)
#include <immintrin.h>
#define VEM_AVX2_KERNEL 1
#endif

namespace vem {

namespace {

constexpr int kRunByte = 0xC0;  // 11xxxxxx: run of xxxxxx, value byte next
constexpr int kCountBits = 0x3F;
constexpr std::size_t kChunk = 64;
constexpr std::uint64_t kLastByte = std::uint64_t{1} << 63;

void addRun(ScanState& s, int count) {
  s.pixels += count;
  s.maxRun = std::max<std::int64_t>(s.maxRun, count);
}

// Byte by byte: the tail of a span, and the chunk in which the scan ends.
std::size_t scanBytes(ScanState& s, const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  if (s.pendingRun >= 0) {
    if (n == 0) return 0;
    addRun(s, s.pendingRun);
    s.pendingRun = -1;
    i = 1;
  }
  while (i < n) {
    if (s.pixels > s.imageSize) {
      s.done = true;
      return i;
    }
    int b = p[i++];
    if (b < kRunByte) {
      s.pixels += 1;
    } else if (i == n) {
      s.pendingRun = b - kRunByte;  // its value byte starts the next span
    } else {
      ++i;
      addRun(s, b - kRunByte);
    }
  }
  s.done = s.pendingRun < 0 && s.pixels > s.imageSize;
  return i;
}

struct Classes {
  std::uint64_t run;      // run bytes
  std::uint64_t literal;  // literal bytes
};

// hi has bit i set when byte i is 0xC0 or above; valueFirst is 1 when byte 0
// is the value byte of the previous chunk's last run byte, and becomes the
// same for the next chunk. Run bytes sit at the even places of each stretch of
// hi bytes, their value bytes right after them.
inline Classes classify(std::uint64_t hi, std::uint64_t& valueFirst) {
  constexpr std::uint64_t kOddBits = 0xAAAAAAAAAAAAAAAA;
  const std::uint64_t potential = hi & ~valueFirst;
  // Subtraction carries through each stretch, inverting the odd places of
  // the stretches that start on an odd bit.
  const std::uint64_t codes = (((potential << 1) | kOddBits) - potential) ^ kOddBits;
  const std::uint64_t value = codes ^ (hi | valueFirst);
  const std::uint64_t run = codes & hi;
  valueFirst = run >> 63;
  return {run, ~(hi | value)};
}

// What one chunk adds, its last run byte left out when its value byte lies in
// the next chunk; the pending run of the previous chunk is counted in.
struct ChunkCount {
  std::int64_t pixels;
  int maxRun;
};

// The common loop: whole chunks while the count stays within the image size,
// then byte steps. hiMask(chunk) marks the bytes 0xC0 and above;
// countChunk(chunk, classes) gives the sum and the largest of the counts of
// the run bytes in classes.run. Always inlined, so that in the AVX2 kernel it
// is compiled for AVX2 and both calls inline.
template <std::uint64_t (*hiMask)(const std::uint8_t*),
          ChunkCount (*countChunk)(const std::uint8_t*, Classes)>
[[gnu::always_inline]] inline std::size_t scanChunks(ScanState& s, const std::uint8_t* p,
                                                     std::size_t n) {
  std::size_t i = 0;
  while (n - i >= kChunk) {
    const std::uint8_t* chunk = p + i;
    std::uint64_t carry = s.pendingRun >= 0 ? 1 : 0;
    Classes c = classify(hiMask(chunk), carry);
    const std::uint64_t whole = c.run & ~kLastByte;
    ChunkCount k = countChunk(chunk, Classes{whole, c.literal});
    k.pixels += std::popcount(c.literal) + std::max(s.pendingRun, 0);
    if (s.pixels + k.pixels > s.imageSize) break;  // the scan ends in here
    s.pixels += k.pixels;
    s.maxRun = std::max<std::int64_t>(s.maxRun, std::max(k.maxRun, s.pendingRun));
    s.pendingRun = carry != 0 ? (chunk[63] & kCountBits) : -1;
    i += kChunk;
  }
  return i + scanBytes(s, p + i, n - i);
}

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

std::uint64_t portableHiMask(const std::uint8_t* p) {
  std::uint64_t hi = 0;
  for (unsigned k = 0; k < 8; ++k) {
    std::uint64_t w = load64(p + 8 * k);
    // The top two bits of each byte both set, gathered into one bit a byte.
    std::uint64_t top = w & (w << 1) & 0x8080808080808080;
    hi |= (((top >> 7) * 0x0102040810204080) >> 56) << (8 * k);
  }
  return hi;
}

ChunkCount portableCount(const std::uint8_t* chunk, Classes c) {
  ChunkCount k{0, 0};
  for (std::uint64_t r = c.run; r != 0; r &= r - 1) {
    int count = chunk[std::countr_zero(r)] & kCountBits;
    k.pixels += count;
    k.maxRun = std::max(k.maxRun, count);
  }
  return k;
}

std::size_t scanPortable(ScanState& s, const std::uint8_t* p, std::size_t n) {
  return scanChunks<portableHiMask, portableCount>(s, p, n);
}

#ifdef VEM_AVX2_KERNEL

#define VEM_AVX2 __attribute__((target("avx2,popcnt")))

VEM_AVX2 std::uint64_t avx2HiMask(const std::uint8_t* p) {
  const __m256i c0 = _mm256_set1_epi8(static_cast<char>(kRunByte));
  __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  // max(x, 0xC0) == x exactly when x >= 0xC0, unsigned.
  auto lo = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(a, c0), a)));
  auto hi = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(b, c0), b)));
  return lo | (std::uint64_t{hi} << 32);
}

// 0xFF in each byte whose bit is set in mask, 0 elsewhere.
VEM_AVX2 __m256i expandMask(std::uint32_t mask) {
  const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,  //
                                          2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
  const __m256i bit = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201));
  __m256i v = _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(mask)), spread);
  return _mm256_cmpeq_epi8(_mm256_and_si256(v, bit), bit);
}

VEM_AVX2 ChunkCount avx2Count(const std::uint8_t* chunk, Classes c) {
  if (c.run == 0) return {0, 0};
  const __m256i countBits = _mm256_set1_epi8(kCountBits);
  __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(chunk));
  __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(chunk + 32));
  __m256i ca = _mm256_and_si256(_mm256_and_si256(a, countBits),
                                expandMask(static_cast<std::uint32_t>(c.run)));
  __m256i cb = _mm256_and_si256(_mm256_and_si256(b, countBits),
                                expandMask(static_cast<std::uint32_t>(c.run >> 32)));
  __m256i sums = _mm256_add_epi64(_mm256_sad_epu8(ca, _mm256_setzero_si256()),
                                  _mm256_sad_epu8(cb, _mm256_setzero_si256()));
  __m128i s2 = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
  s2 = _mm_add_epi64(s2, _mm_unpackhi_epi64(s2, s2));
  __m256i m = _mm256_max_epu8(ca, cb);
  __m128i m2 = _mm_max_epu8(_mm256_castsi256_si128(m), _mm256_extracti128_si256(m, 1));
  m2 = _mm_max_epu8(m2, _mm_srli_si128(m2, 8));
  m2 = _mm_max_epu8(m2, _mm_srli_si128(m2, 4));
  m2 = _mm_max_epu8(m2, _mm_srli_si128(m2, 2));
  m2 = _mm_max_epu8(m2, _mm_srli_si128(m2, 1));
  return {_mm_cvtsi128_si64(s2), _mm_extract_epi8(m2, 0)};
}

VEM_AVX2 std::size_t scanAvx2(ScanState& s, const std::uint8_t* p, std::size_t n) {
  return scanChunks<avx2HiMask, avx2Count>(s, p, n);
}

#endif

}  // namespace

ScanState startScan(std::int64_t imageSize) {
  ScanState s;
  s.imageSize = imageSize;
  s.done = s.pixels > imageSize;  // a negative size reads no packet
  return s;
}

bool kernelAvailable(ScanKernel kernel) {
  switch (kernel) {
    case ScanKernel::Portable:
      return true;
    case ScanKernel::Avx2:
#ifdef VEM_AVX2_KERNEL
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
#else
      return false;
#endif
  }
  return false;
}

ScanKernel fastestKernel() {
  static const ScanKernel best =
      kernelAvailable(ScanKernel::Avx2) ? ScanKernel::Avx2 : ScanKernel::Portable;
  return best;
}

std::size_t scanSpan(ScanState& state, const std::uint8_t* data, std::size_t size,
                     ScanKernel kernel) {
  if (state.done) return 0;
#ifdef VEM_AVX2_KERNEL
  if (kernel == ScanKernel::Avx2) return scanAvx2(state, data, size);
#endif
  (void)kernel;
  return scanPortable(state, data, size);
}

}  // namespace vem
