#include "pcx/scan_kernels.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "pcx/cpu_features.h"

#if defined(__x86_64__) && !defined(VEM_PORTABLE_ONLY)
#include <immintrin.h>
#define VEM_AVX2_KERNEL 1
#define VEM_AVX512_KERNEL 1
#endif

// The NEON kernel's lane order is that of a little-endian load.
#if defined(__aarch64__) && defined(__ARM_NEON) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && \
    !defined(VEM_PORTABLE_ONLY)
#include <arm_neon.h>
#define VEM_NEON_KERNEL 1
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

constexpr std::uint64_t kOddBits = 0xAAAAAAAAAAAAAAAA;

// The bytes at the even places of each stretch of bytes marked in hi: the
// run bytes when byte 0 starts a packet. Subtraction carries through each
// stretch, inverting the odd places of the stretches that start on an odd
// bit (the trick SIMD JSON parsers use for backslash runs).
inline std::uint64_t evenOfStretches(std::uint64_t hi) {
  return ((((hi << 1) | kOddBits) - hi) ^ kOddBits) & hi;
}

// hi has bit i set when byte i is 0xC0 or above; valueFirst is 1 when byte 0
// is the value byte of the previous chunk's last run byte, and becomes the
// same for the next chunk. Run bytes sit at the even places of each stretch of
// hi bytes, their value bytes right after them.
inline Classes classify(std::uint64_t hi, std::uint64_t& valueFirst) {
  const std::uint64_t run = evenOfStretches(hi & ~valueFirst);
  const std::uint64_t literal = ~(hi | (run << 1) | valueFirst);
  valueFirst = run >> 63;
  return {run, literal};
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

// After a vector kernel's block loop: the largest raw run byte it met (0xC0
// and above; 0 when none) becomes maxRun, and a run byte that ended the last
// block, counted with it, is handed over as pending: the chunk loop adds it
// again with its value byte.
[[maybe_unused]] void finishBlocks(ScanState& s, const std::uint8_t* p, std::size_t i,
                                   int largestRunByte, std::uint64_t carry) {
  if (largestRunByte != 0) s.maxRun = std::max<std::int64_t>(s.maxRun, largestRunByte - kRunByte);
  if (carry != 0) {
    s.pendingRun = p[i - 1] & kCountBits;
    s.pixels -= s.pendingRun;
  }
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

#define VEM_AVX2 __attribute__((target("avx2,popcnt,bmi")))

// Bit i set when byte i of a:b is 0xC0 or above: x - 0x40, saturating at 0,
// has its top bit set exactly then, and the top bits are what movemask takes.
VEM_AVX2 std::uint64_t avx2HiBits(__m256i a, __m256i b) {
  const __m256i offset = _mm256_set1_epi8(0x40);
  auto lo = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_subs_epu8(a, offset)));
  auto hi = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_subs_epu8(b, offset)));
  return lo | (std::uint64_t{hi} << 32);
}

VEM_AVX2 std::uint64_t avx2HiMask(const std::uint8_t* p) {
  return avx2HiBits(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)));
}

VEM_AVX2 int maxByte(__m256i v) {
  __m128i m = _mm_max_epu8(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  m = _mm_max_epu8(m, _mm_srli_si128(m, 8));
  m = _mm_max_epu8(m, _mm_srli_si128(m, 4));
  m = _mm_max_epu8(m, _mm_srli_si128(m, 2));
  m = _mm_max_epu8(m, _mm_srli_si128(m, 1));
  return _mm_extract_epi8(m, 0);
}

// From a 64-bit mask in every lane: 0xFF in each byte whose bit is set, of
// bytes 0 to 31 (low) or 32 to 63 (high).
VEM_AVX2 __m256i expandLow(__m256i wide) {
  const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,  //
                                          2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
  const __m256i bit = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201));
  return _mm256_cmpeq_epi8(_mm256_and_si256(_mm256_shuffle_epi8(wide, spread), bit), bit);
}

VEM_AVX2 __m256i expandHigh(__m256i wide) {
  const __m256i spread = _mm256_setr_epi8(4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5, 5, 5,  //
                                          6, 6, 6, 6, 6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 7);
  const __m256i bit = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201));
  return _mm256_cmpeq_epi8(_mm256_and_si256(_mm256_shuffle_epi8(wide, spread), bit), bit);
}

VEM_AVX2 ChunkCount avx2Count(const std::uint8_t* chunk, Classes c) {
  const __m256i countBits = _mm256_set1_epi8(kCountBits);
  __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(chunk));
  __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(chunk + 32));
  __m256i wide = _mm256_set1_epi64x(static_cast<long long>(c.run));
  __m256i ca = _mm256_and_si256(_mm256_and_si256(a, countBits), expandLow(wide));
  __m256i cb = _mm256_and_si256(_mm256_and_si256(b, countBits), expandHigh(wide));
  __m256i sums = _mm256_add_epi64(_mm256_sad_epu8(ca, _mm256_setzero_si256()),
                                  _mm256_sad_epu8(cb, _mm256_setzero_si256()));
  __m128i s2 = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
  s2 = _mm_add_epi64(s2, _mm_unpackhi_epi64(s2, s2));
  return {_mm_cvtsi128_si64(s2), maxByte(_mm256_max_epu8(ca, cb))};
}

// The carry out of an all-hi chunk costs nothing as a foreseen branch: where
// chunks are never all hi (most data) or always are (every byte escaped as a
// run of one). Photo-like data has light areas, stretches of all-hi chunks
// with others among them, where the branch mispredicts; a conditional move
// is faster there, but slower elsewhere over data that comes from main
// memory: the chain through the carry then waits on each chunk's load. So
// the block loop takes a block with the branch, which notes whether it met
// both kinds, and then the blocks after it take the conditional move a
// while (the figures are in docs/performance.md).
constexpr int kMovedBlocks = 64;

// The run bytes of a chunk, with a chain from chunk to chunk of one step:
// they are found as if byte 0 started a packet (run0), and where it is
// instead the value byte of the chunk before (carry all ones, else 0), only
// the stretch of hi bytes from byte 0 changes parity: its run bytes are the
// others of it. hi - carry is hi + 1 then, which clears that stretch, so
// hi & ~(hi - carry) is the stretch with the carry and nothing without. The
// carry out depends on the carry in only when all 64 bytes are hi, and is
// then the same. This one takes that with the branch, noting in allHi (all
// ones) that an all-hi chunk was met, in other (not all ones) that another
// was.
[[gnu::always_inline]] inline std::uint64_t runBytesBranching(
    std::uint64_t hi, std::uint64_t& carry, std::uint64_t& allHi, std::uint64_t& other) {
  const std::uint64_t run0 = evenOfStretches(hi);
  const std::uint64_t run = run0 ^ (hi & ~(hi - carry));
  if (__builtin_expect(hi == ~std::uint64_t{0}, 0)) {
    allHi = hi;  // copies: no work on the way, where a count would be some
  } else {
    other = hi;
    carry = static_cast<std::uint64_t>(static_cast<std::int64_t>(run0) >> 63);
  }
  return run;
}

// The same with a conditional move, written out: GCC makes a branch of a
// conditional expression here.
[[gnu::always_inline]] inline std::uint64_t runBytesMoved(std::uint64_t hi, std::uint64_t& carry) {
  const std::uint64_t run0 = evenOfStretches(hi);
  const std::uint64_t run = run0 ^ (hi & ~(hi - carry));
  auto next = static_cast<std::uint64_t>(static_cast<std::int64_t>(run0) >> 63);
  asm("cmpq $-1, %[hi]\n\tcmoveq %[carry], %[next]"
      : [next] "+r"(next)
      : [hi] "r"(hi), [carry] "r"(carry)
      : "cc");
  carry = next;
  return run;
}

// The x86 kernels' block loop, over Blocks, which scans kBlock bytes at a
// time: block<kMoved>(p, carry, allHi, other) takes carry (all ones: the
// block's first byte is the value byte of the block before, else 0) through
// the block's chunks, by runBytesMoved or runBytesBranching, and returns the
// sum of its run bytes' counts less 2 each (the run byte and its value byte
// are not literals); keep() takes the largest raw run byte of the block just
// scanned into largestRunByte(). One check of the count a block; the chunk
// loop then takes the last of the span and the block in which the scan
// ends.
//
// A run byte at the end of a block is counted with its block: the loop stops
// while there is a byte after the block, so its value byte is certain to be
// scanned next. The literals are not counted but follow from the run bytes:
// of a block's bytes, twice the run bytes are packets of runs, one less if
// the first byte is the value byte of the block before, one more if the last
// is a run byte.
//
// Not a target function itself: each kernel's entry, with its target and
// flatten, inlines it and Blocks' members, so that all of it is compiled
// for that kernel's instructions.
template <class Blocks>
inline std::size_t scanBlocks(ScanState& s, const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  if (s.pendingRun >= 0) {
    i = scanBytes(s, p, std::min<std::size_t>(n, 1));  // the value byte
    if (s.done || i == n) return i;
  }
  Blocks blocks;
  blocks.start();
  std::uint64_t carry = 0;
  int movedLeft = 0;
  while (n - i > Blocks::kBlock) {
    std::uint64_t blockCarry = carry;
    std::uint64_t allHi = 0;
    std::uint64_t other = ~std::uint64_t{0};
    std::int64_t runs;
    if (movedLeft > 0) {
      runs = blocks.template block<true>(p + i, blockCarry, allHi, other);
      --movedLeft;
    } else {
      runs = blocks.template block<false>(p + i, blockCarry, allHi, other);
      if (allHi != 0 && other != ~std::uint64_t{0}) movedLeft = kMovedBlocks;
    }
    const std::int64_t counted =
        static_cast<std::int64_t>(Blocks::kBlock + (blockCarry & 1) - (carry & 1)) + runs;
    if (s.pixels + counted > s.imageSize) break;  // the scan ends in here
    s.pixels += counted;
    blocks.keep();
    carry = blockCarry;
    i += Blocks::kBlock;
  }
  finishBlocks(s, p, i, blocks.largestRunByte(), carry);
  return i + scanChunks<avx2HiMask, avx2Count>(s, p + i, n - i);
}

// Eight chunks a block, each chunk's run bytes picked out by expanding its
// mask into bytes, and summed raw (0xC2 taken off each after).
struct Avx2Blocks {
  static constexpr std::size_t kBlock = 8 * kChunk;
  __m256i largest;  // the largest raw run byte of the blocks kept, by place
  __m256i runs;     // the same for the block just scanned

  VEM_AVX2 void start() { largest = _mm256_setzero_si256(); }

  // The raw run bytes of the chunk a:b into the sums and maxima of its block.
  [[gnu::always_inline]] VEM_AVX2 inline void addRuns(__m256i a, __m256i b, std::uint64_t run,
                                                      __m256i& sums, std::int64_t& runBytes) {
    __m256i wide = _mm256_set1_epi64x(static_cast<long long>(run));
    __m256i ra = _mm256_and_si256(a, expandLow(wide));
    __m256i rb = _mm256_and_si256(b, expandHigh(wide));
    sums = _mm256_add_epi64(sums, _mm256_add_epi64(_mm256_sad_epu8(ra, _mm256_setzero_si256()),
                                                   _mm256_sad_epu8(rb, _mm256_setzero_si256())));
    runs = _mm256_max_epu8(runs, _mm256_max_epu8(ra, rb));
    runBytes += std::popcount(run);
  }

  template <bool kMoved>
  VEM_AVX2 std::int64_t block(const std::uint8_t* p, std::uint64_t& carry, std::uint64_t& allHi,
                              std::uint64_t& other) {
    __m256i sums = _mm256_setzero_si256();
    runs = _mm256_setzero_si256();
    std::int64_t runBytes = 0;
#pragma GCC unroll 8
    for (std::size_t k = 0; k < kBlock; k += kChunk) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k + 32));
      const std::uint64_t hi = avx2HiBits(a, b);
      const std::uint64_t run = kMoved ? runBytesMoved(hi, carry)
                                       : runBytesBranching(hi, carry, allHi, other);
      addRuns(a, b, run, sums, runBytes);
    }
    __m128i s2 = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    s2 = _mm_add_epi64(s2, _mm_unpackhi_epi64(s2, s2));
    return _mm_cvtsi128_si64(s2) - (kRunByte + 2) * runBytes;
  }

  VEM_AVX2 void keep() { largest = _mm256_max_epu8(largest, runs); }
  VEM_AVX2 int largestRunByte() { return maxByte(largest); }
};

[[gnu::flatten]] VEM_AVX2 std::size_t scanAvx2(ScanState& s, const std::uint8_t* p, std::size_t n) {
  return scanBlocks<Avx2Blocks>(s, p, n);
}

#endif

#ifdef VEM_AVX512_KERNEL

#define VEM_AVX512 __attribute__((target("avx2,avx512f,avx512bw,popcnt,bmi")))

// The halves of v. GCC 12's extraction and its cast to 256 bits (and
// _mm512_reduce_add_epi32, built on them) merge into an undefined vector
// under an all-ones mask, which it then reports as "'__Y' may be used
// uninitialized" (a false positive). The zero-masked extraction is the same
// instruction, and a copy of the low half is no instruction at all.
VEM_AVX512 inline __m256i lowerHalf(__m512i v) {
  __m256i low;
  std::memcpy(&low, &v, sizeof low);
  return low;
}

VEM_AVX512 inline __m256i upperHalf(__m512i v) {
  return _mm512_maskz_extracti64x4_epi64(0xFF, v, 1);
}

// The sum of the sixteen 32-bit lanes of v.
VEM_AVX512 inline int sumOfLanes(__m512i v) {
  const __m256i s8 = _mm256_add_epi32(lowerHalf(v), upperHalf(v));
  __m128i s4 = _mm_add_epi32(_mm256_castsi256_si128(s8), _mm256_extracti128_si256(s8, 1));
  s4 = _mm_add_epi32(s4, _mm_unpackhi_epi64(s4, s4));
  s4 = _mm_add_epi32(s4, _mm_srli_epi64(s4, 32));
  return _mm_cvtsi128_si32(s4);
}

// The AVX2 kernel's design on whole chunks: one compare gives a chunk's hi
// mask, and the mask itself picks the run bytes, with no expansion into
// bytes. A masked subtraction of 0xC2 makes each run byte's count less 2, as
// signed bytes of -2 to 61, and one multiply-add sums them in pairs into
// 16-bit lanes. Sixteen chunks a block, so that the check of the count, with
// its sum across the lanes, comes half as often.
struct Avx512Blocks {
  static constexpr std::size_t kBlock = 16 * kChunk;
  __m512i largest;  // the largest raw run byte of the blocks kept, by place
  __m512i runs;     // the same for the block just scanned

  VEM_AVX512 void start() { largest = _mm512_setzero_si512(); }

  template <bool kMoved>
  VEM_AVX512 std::int64_t block(const std::uint8_t* p, std::uint64_t& carry, std::uint64_t& allHi,
                                std::uint64_t& other) {
    const __m512i runByte = _mm512_set1_epi8(static_cast<char>(kRunByte));
    const __m512i runPacket = _mm512_set1_epi8(static_cast<char>(kRunByte + 2));
    __m512i sums = _mm512_setzero_si512();  // at most 8 x 122 a lane
    runs = _mm512_setzero_si512();
#pragma GCC unroll 8
    for (std::size_t k = 0; k < kBlock; k += 2 * kChunk) {
      const __m512i v0 = _mm512_loadu_si512(p + k);
      const __m512i v1 = _mm512_loadu_si512(p + k + kChunk);
      const std::uint64_t hi0 = _mm512_cmpge_epu8_mask(v0, runByte);
      const std::uint64_t hi1 = _mm512_cmpge_epu8_mask(v1, runByte);
      std::uint64_t run0;
      std::uint64_t run1;
      if constexpr (kMoved) {
        run0 = runBytesMoved(hi0, carry);
        run1 = runBytesMoved(hi1, carry);
      } else {
        run0 = runBytesBranching(hi0, carry, allHi, other);
        run1 = runBytesBranching(hi1, carry, allHi, other);
      }
      const __m512i counts = _mm512_add_epi8(_mm512_maskz_sub_epi8(run0, v0, runPacket),
                                             _mm512_maskz_sub_epi8(run1, v1, runPacket));
      sums = _mm512_add_epi16(sums, _mm512_maddubs_epi16(_mm512_set1_epi8(1), counts));
      runs = _mm512_mask_max_epu8(runs, run0, runs, v0);
      runs = _mm512_mask_max_epu8(runs, run1, runs, v1);
    }
    return sumOfLanes(_mm512_madd_epi16(sums, _mm512_set1_epi16(1)));
  }

  VEM_AVX512 void keep() { largest = _mm512_max_epu8(largest, runs); }
  VEM_AVX512 int largestRunByte() {
    return maxByte(_mm256_max_epu8(lowerHalf(largest), upperHalf(largest)));
  }
};

[[gnu::flatten]] VEM_AVX512 std::size_t scanAvx512(ScanState& s, const std::uint8_t* p,
                                                   std::size_t n) {
  return scanBlocks<Avx512Blocks>(s, p, n);
}

#endif

#ifdef VEM_NEON_KERNEL

// vld4q_u8 deals 64 bytes out to four vectors, byte 4i + j to lane i of
// vector j. Packing the four flags of lane i into nibble i gives the 64-bit
// mask with bit k for byte k; and vectors 0 and 1, like 2 and 3, hold
// neighbouring bytes in each lane, of which at most one is a run byte.

// Bit k set when byte k is 0xC0 or above.
[[gnu::always_inline]] inline std::uint64_t neonHiBits(uint8x16x4_t v) {
  const uint8x16_t top = vdupq_n_u8(kRunByte);
  const uint8x16_t t01 = vsriq_n_u8(vcgeq_u8(v.val[1], top), vcgeq_u8(v.val[0], top), 1);
  const uint8x16_t t23 = vsriq_n_u8(vcgeq_u8(v.val[3], top), vcgeq_u8(v.val[2], top), 1);
  uint8x16_t t = vsriq_n_u8(t23, t01, 2);  // the flags of vectors 3 to 0 in bits 7 to 4
  t = vsriq_n_u8(t, t, 4);                 // and again in bits 3 to 0
  std::uint64_t hi = vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(t), 4)), 0);
  // Keeps the mask in an integer register: GCC would otherwise do some of
  // classify's operations on the vector copy, each a round trip on the
  // chain that carries from chunk to chunk.
  asm("" : "+r"(hi));
  return hi;
}

std::uint64_t neonHiMask(const std::uint8_t* p) { return neonHiBits(vld4q_u8(p)); }

// The run bytes of each pair of vectors, raw, and 0 in every other lane.
struct RunLanes {
  uint8x16_t low;   // from bytes 4i and 4i + 1
  uint8x16_t high;  // from bytes 4i + 2 and 4i + 3
};

[[gnu::always_inline]] inline RunLanes neonRunLanes(uint8x16x4_t v, uint8x8_t run) {
  // Lane i needs nibble i % 2 of the mask's byte i / 2. Widening each byte
  // shifted by 4 puts that nibble in bits 4 to 7 of even lanes and 0 to 3 of
  // odd lanes.
  const uint8x16_t s = vreinterpretq_u8_u16(vshll_n_u8(run, 4));
  auto bits = [](unsigned nibble) {  // the lanes' bits for nibble
    return vreinterpretq_u8_u16(vdupq_n_u16(static_cast<std::uint16_t>(nibble << 8 | nibble << 4)));
  };
  const uint8x16_t first0 = vtstq_u8(s, bits(0b0001));
  const uint8x16_t any01 = vtstq_u8(s, bits(0b0011));
  const uint8x16_t first2 = vtstq_u8(s, bits(0b0100));
  const uint8x16_t any23 = vtstq_u8(s, bits(0b1100));
  return {vandq_u8(vbslq_u8(first0, v.val[0], v.val[1]), any01),
          vandq_u8(vbslq_u8(first2, v.val[2], v.val[3]), any23)};
}

ChunkCount neonCount(const std::uint8_t* chunk, Classes c) {
  const RunLanes r = neonRunLanes(vld4q_u8(chunk), vcreate_u8(c.run));
  const uint8x16_t countBits = vdupq_n_u8(kCountBits);
  const uint8x16_t low = vandq_u8(r.low, countBits);
  const uint8x16_t high = vandq_u8(r.high, countBits);
  return {vaddlvq_u8(vaddq_u8(low, high)), vmaxvq_u8(vmaxq_u8(low, high))};
}

constexpr std::size_t kNeonBlock = 8 * kChunk;

// True when no byte of the block at p is 0xC0 or above. Four running
// maxima, so that each chain of vmaxq_u8 is short.
[[gnu::always_inline]] inline bool neonNoHighByte(const std::uint8_t* p) {
  uint8x16x4_t top = vld1q_u8_x4(p);
#pragma GCC unroll 8
  for (std::size_t k = kChunk; k < kNeonBlock; k += kChunk) {
    const uint8x16x4_t v = vld1q_u8_x4(p + k);
    top.val[0] = vmaxq_u8(top.val[0], v.val[0]);
    top.val[1] = vmaxq_u8(top.val[1], v.val[1]);
    top.val[2] = vmaxq_u8(top.val[2], v.val[2]);
    top.val[3] = vmaxq_u8(top.val[3], v.val[3]);
  }
  const uint8x16_t all =
      vmaxq_u8(vmaxq_u8(top.val[0], top.val[1]), vmaxq_u8(top.val[2], top.val[3]));
  return vmaxvq_u8(all) < kRunByte;
}

// Eight chunks at a time, as in the AVX2 kernel, each chunk's mask made one
// chunk ahead: its loads and its chain to the mask then overlap the work
// on the chunk before, not wait in line behind it. So the loop reads the
// chunk after each block, and runs while there is one.
//
// The literals are not counted but follow from the run bytes: each run
// byte has its value byte right after it, so of a block's 512 bytes twice
// the run bytes are packets of runs, one less if the first byte is the
// value byte of the block before, one more if the last is a run byte.
//
// A block without a byte of 0xC0 or above is 512 literals when no value
// byte is due, and the block loop would classify and count it for nothing:
// the literal loop before it only checks for such bytes, with loads and
// maxima. It runs at the start and after each block without a run byte
// (which leaves no value byte due); the first block it cannot take, one with
// such a byte or in which the scan ends, goes to the block loop. On data
// with runs throughout, the block loop never leaves.
std::size_t scanNeon(ScanState& s, const std::uint8_t* p, std::size_t n) {
  constexpr std::size_t kBlock = kNeonBlock;
  std::size_t i = 0;
  if (s.pendingRun >= 0) {
    i = scanBytes(s, p, std::min<std::size_t>(n, 1));  // the value byte
    if (s.done || i == n) return i;
  }
  uint8x16_t largest = vdupq_n_u8(0);
  std::uint64_t carry = 0;
  constexpr auto kBlockPixels = static_cast<std::int64_t>(kBlock);
  bool ended = false;  // the scan ends in the block at i
  while (!ended && n - i >= kBlock + kChunk) {
    // The literal loop.
    while (n - i >= kBlock + kChunk && s.pixels + kBlockPixels <= s.imageSize &&
           neonNoHighByte(p + i)) {
      s.pixels += kBlockPixels;
      i += kBlock;
    }
    if (n - i < kBlock + kChunk) break;
    // The block loop.
    uint8x16x4_t v = vld4q_u8(p + i);
    std::uint64_t hi = neonHiBits(v);
    std::int64_t runCount;
    do {
      const std::uint8_t* block = p + i;
      std::uint64_t blockCarry = carry;
      // Each u16 lane takes four run bytes a chunk: at most 32 x 255.
      uint16x8_t sums = vdupq_n_u16(0);
      uint8x16_t runs = vdupq_n_u8(0);
      uint8x8_t runBytes = vdup_n_u8(0);  // at most 8 x 8 a lane
      auto count = [&](uint8x16x4_t chunk, std::uint64_t chunkHi) {
        const uint8x8_t run = vcreate_u8(classify(chunkHi, blockCarry).run);
        const RunLanes r = neonRunLanes(chunk, run);
        sums = vpadalq_u8(vpadalq_u8(sums, r.low), r.high);
        runs = vmaxq_u8(runs, vmaxq_u8(r.low, r.high));
        runBytes = vadd_u8(runBytes, vcnt_u8(run));
      };
      // Two chunks a step, so that neither needs copying into the other.
#pragma GCC unroll 4
      for (std::size_t k = 0; k < kBlock; k += 2 * kChunk) {
        const uint8x16x4_t odd = vld4q_u8(block + k + kChunk);
        const std::uint64_t oddHi = neonHiBits(odd);
        count(v, hi);
        v = vld4q_u8(block + k + 2 * kChunk);
        hi = neonHiBits(v);
        count(odd, oddHi);
      }
      runCount = vaddlv_u8(runBytes);
      const auto literals = static_cast<std::int64_t>(kBlock + blockCarry - carry) - 2 * runCount;
      const std::int64_t counted = literals + vaddlvq_u16(sums) - kRunByte * runCount;
      if (s.pixels + counted > s.imageSize) {  // the scan ends in here
        ended = true;
        break;
      }
      s.pixels += counted;
      largest = vmaxq_u8(largest, runs);
      carry = blockCarry;
      i += kBlock;
    } while (runCount != 0 && n - i >= kBlock + kChunk);
  }
  finishBlocks(s, p, i, vmaxvq_u8(largest), carry);
  return i + scanChunks<neonHiMask, neonCount>(s, p + i, n - i);
}

#endif

}  // namespace

ScanState startScan(std::int64_t imageSize) {
  ScanState s;
  s.imageSize = imageSize;
  s.done = s.pixels > imageSize;  // a negative size reads no packet
  return s;
}

const char* kernelName(ScanKernel kernel) {
  switch (kernel) {
    case ScanKernel::Portable: return "Portable";
    case ScanKernel::Avx2: return "Avx2";
    case ScanKernel::Avx512: return "Avx512";
    case ScanKernel::Neon: return "Neon";
  }
  return "?";
}

bool kernelAvailable(ScanKernel kernel) {
  switch (kernel) {
    case ScanKernel::Portable: return true;
    case ScanKernel::Avx2:
#ifdef VEM_AVX2_KERNEL
      return cpuRunsAvx2Kernel();
#else
      return false;
#endif
    case ScanKernel::Avx512:
#ifdef VEM_AVX512_KERNEL
      return cpuRunsAvx512Kernel();
#else
      return false;
#endif
    case ScanKernel::Neon:
#ifdef VEM_NEON_KERNEL
      return true;
#else
      return false;
#endif
  }
  return false;
}

ScanKernel fastestKernel() {
  static const ScanKernel best = kernelAvailable(ScanKernel::Avx512) ? ScanKernel::Avx512
                                 : kernelAvailable(ScanKernel::Avx2) ? ScanKernel::Avx2
                                 : kernelAvailable(ScanKernel::Neon) ? ScanKernel::Neon
                                                                     : ScanKernel::Portable;
  return best;
}

std::size_t scanSpan(ScanState& state, const std::uint8_t* data, std::size_t size,
                     ScanKernel kernel) {
  if (state.done) return 0;
#ifdef VEM_AVX2_KERNEL
  if (kernel == ScanKernel::Avx2) return scanAvx2(state, data, size);
#endif
#ifdef VEM_AVX512_KERNEL
  if (kernel == ScanKernel::Avx512) return scanAvx512(state, data, size);
#endif
#ifdef VEM_NEON_KERNEL
  if (kernel == ScanKernel::Neon) return scanNeon(state, data, size);
#endif
  (void)kernel;
  return scanPortable(state, data, size);
}

}  // namespace vem
