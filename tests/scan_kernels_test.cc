// The fast kernels against the byte-at-a-time reference: identical statistics,
// the identical stopping byte and identical copied bytes, on random,
// adversarial and truncated data, whole and cut into spans at every place.
#include "pcx/scan_kernels.h"

#include <gtest/gtest.h>

#include <random>

#include "io/input.h"
#include "pcx/pcx_scan.h"
#include "scan_compare.h"
#include "test_support.h"

namespace vem {
namespace {

using test::Bytes;

ScanStats reference(const Bytes& data, std::int64_t imageSize) {
  return test::referenceStats(data.data(), data.size(), imageSize);
}

void expectAgree(const Bytes& data, std::int64_t imageSize, ScanKernel kernel,
                 const std::vector<std::size_t>& cuts = {}) {
  ASSERT_EQ(test::disagreement(data.data(), data.size(), imageSize, kernel, cuts), "")
      << "size " << imageSize << ", " << data.size() << " bytes";
}

// Valid-looking packets: literals, and runs whose counts and values are drawn
// from the given weights.
Bytes packets(std::mt19937& rng, std::size_t size, int hiPercent) {
  Bytes b;
  std::uniform_int_distribution<int> percent(0, 99), byte(0, 255), low(0, 0xBF);
  while (b.size() < size) {
    if (percent(rng) < hiPercent) {
      b.push_back(static_cast<std::uint8_t>(0xC0 + byte(rng) % 64));
      b.push_back(static_cast<std::uint8_t>(byte(rng)));
    } else {
      b.push_back(static_cast<std::uint8_t>(low(rng)));
    }
  }
  b.resize(size);
  return b;
}

std::int64_t totalPixels(const Bytes& data) {
  return reference(data, std::int64_t{1} << 40).pixelsCounted;
}

}  // namespace

void PrintTo(ScanKernel k, std::ostream* os) { *os << kernelName(k); }

namespace {

class KernelAgrees : public testing::TestWithParam<ScanKernel> {
 protected:
  void SetUp() override {
    if (!kernelAvailable(GetParam()))
      GTEST_SKIP() << kernelName(GetParam())
                   << " kernel not in this build or not on this processor";
  }
  ScanKernel kernel() const { return GetParam(); }
};

TEST_P(KernelAgrees, OnRandomData) {
  std::mt19937 rng(1234);
  std::uniform_int_distribution<int> percent(0, 100);
  for (int round = 0; round < 400; ++round) {
    std::size_t size = std::uniform_int_distribution<std::size_t>(0, 3000)(rng);
    Bytes data;
    if (round % 3 == 0) {
      data.resize(size);
      for (auto& b : data) b = static_cast<std::uint8_t>(rng());  // any bytes at all
    } else {
      data = packets(rng, size, percent(rng));
    }
    const std::int64_t total = totalPixels(data);
    std::uniform_int_distribution<std::int64_t> anywhere(0, total + 2);
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0; at < size;
         at += std::uniform_int_distribution<std::size_t>(1, 200)(rng))
      cuts.push_back(at);
    for (std::int64_t imageSize : {std::int64_t{-3}, std::int64_t{0}, anywhere(rng), anywhere(rng),
                                   total, total - 1, total + 1}) {
      expectAgree(data, imageSize, kernel(), cuts);
      if (HasFatalFailure()) return;
    }
  }
}

TEST_P(KernelAgrees, StopsAtEveryPlaceOfAChunk) {
  std::mt19937 rng(99);
  const Bytes data = packets(rng, 300, 40);
  for (std::int64_t imageSize = -1; imageSize <= totalPixels(data) + 1; ++imageSize) {
    expectAgree(data, imageSize, kernel());
    if (HasFatalFailure()) return;
  }
}

TEST_P(KernelAgrees, RunByteAtEveryBoundary) {
  // A run byte (and a stretch of them) at each place around the chunk edges,
  // and a span cut at every place.
  for (std::size_t lead = 0; lead < 140; ++lead) {
    Bytes data = test::concat(
        {test::repeat(0x01, lead), {0xC5, 0xC3, 0xFF, 0x00, 0xC7}, test::repeat(0x02, 130)});
    for (std::size_t cut = 0; cut <= data.size(); cut += 7) {
      expectAgree(data, static_cast<std::int64_t>(lead) + 100, kernel(), {cut});
      expectAgree(data, static_cast<std::int64_t>(lead) + 5, kernel(), {cut});
      if (HasFatalFailure()) return;
    }
  }
}

TEST_P(KernelAgrees, OnLongLiterals) {
  // Stretches of literals, which a kernel may take a block at a time: the
  // scan ending at every place of them, and one run at every place of the
  // first blocks. Its run byte 0xC0 is the only byte >= 0xC0, and its value
  // byte looks like a literal, also at the start of a block when the run
  // byte ends the block before.
  const Bytes literals = test::repeat(0xBF, 1700);
  for (std::int64_t imageSize = -1; imageSize <= 1701; ++imageSize) {
    expectAgree(literals, imageSize, kernel());
    if (HasFatalFailure()) return;
  }
  for (std::size_t lead = 0; lead < 1100; ++lead) {
    const Bytes data = test::concat({test::repeat(0x3F, lead), {0xC0, 0x07}, literals});
    const auto total = static_cast<std::int64_t>(lead + literals.size());
    for (std::int64_t imageSize : {total / 3, total - 500, total}) {
      expectAgree(data, imageSize, kernel(), {lead + 1});
      if (HasFatalFailure()) return;
    }
  }
}

TEST_P(KernelAgrees, OnStretchesOfHighBytes) {
  // Odd and even stretches of bytes >= 0xC0 decide which byte after them is
  // a value byte and which a literal.
  for (std::size_t stretch = 1; stretch < 200; ++stretch) {
    for (std::uint8_t fill : {std::uint8_t{0xC0}, std::uint8_t{0xFF}, std::uint8_t{0xC1}}) {
      Bytes data = test::concat({{0x10},
                                 test::repeat(fill, stretch),
                                 {0x20, 0x30},
                                 test::repeat(0xC2, stretch % 67),
                                 test::repeat(0x05, 64)});
      const std::int64_t total = totalPixels(data);
      for (std::int64_t imageSize : {std::int64_t{0}, total / 2, total - 1, total, total + 5}) {
        expectAgree(data, imageSize, kernel());
        if (HasFatalFailure()) return;
      }
    }
  }
}

TEST_P(KernelAgrees, OnLightAreasAmongDarkOnes) {
  // Like a photo's light areas: stretches of high bytes several chunks long
  // (pixels 0xC0 and above escaped as runs of one), of odd and even lengths,
  // among ordinary packets, so that blocks meet all-high chunks and others,
  // the scan changes how it carries across them, and the carry into a
  // stretch is both values.
  std::mt19937 rng(2024);
  std::uniform_int_distribution<int> dark(1, 700), light(30, 900), hi(0xC0, 0xFF);
  for (int round = 0; round < 12; ++round) {
    Bytes data;
    while (data.size() < 24'000) {
      Bytes d = packets(rng, static_cast<std::size_t>(dark(rng)), 20);
      data.insert(data.end(), d.begin(), d.end());
      for (int n = light(rng); n > 0; --n) data.push_back(static_cast<std::uint8_t>(hi(rng)));
    }
    const std::int64_t total = totalPixels(data);
    std::vector<std::size_t> cuts;
    std::uniform_int_distribution<std::size_t> step(1, 5000);
    for (std::size_t at = 0; at < data.size(); at += step(rng)) cuts.push_back(at);
    for (std::int64_t imageSize : {total / 3, total - 1, total, total + 1}) {
      expectAgree(data, imageSize, kernel());
      expectAgree(data, imageSize, kernel(), cuts);
      if (HasFatalFailure()) return;
    }
  }
}

TEST_P(KernelAgrees, AtTheLargestImageSize) {
  // 2^30 pixels, the largest hRes x vRes, takes 17 million runs of 63.
  const std::int64_t largest = std::int64_t{1} << 30;
  Bytes data;
  data.reserve(34'100'000);
  while (static_cast<std::int64_t>(data.size() / 2) * 63 <= largest + 200) {
    data.push_back(0xFF);
    data.push_back(static_cast<std::uint8_t>(data.size()));
  }
  for (std::int64_t imageSize : {largest, largest - 62, largest + 100})
    expectAgree(data, imageSize, kernel());
}

TEST_P(KernelAgrees, ThroughAFileWhoseBlocksSplitPackets) {
  // A run byte as the last byte of the stream's first and second blocks.
  test::ScratchDir dir;
  Bytes data = test::concat({test::repeat(0x01, kStreamBufferSize - 1),
                             {0xC9, 0x44},
                             test::repeat(0x02, kStreamBufferSize - 3),
                             {0xE0, 0x55, 0x07}});
  test::writeFile(dir.file("data"), data);
  const std::int64_t total = totalPixels(data);
  for (std::int64_t imageSize : {total - 40, total - 1, total + 1}) {
    FileHandle file = openInput(dir.file("data"));
    ASSERT_NE(file, kNoFile);
    InputStream in = inputFromFile(file);
    ScanStats got = scanPackets(in, nullptr, imageSize, kernel());
    EXPECT_EQ(got, reference(data, imageSize)) << imageSize;
    EXPECT_EQ(inputPosition(in), got.dataBytes);
    closeFile(file);
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, KernelAgrees, testing::ValuesIn(kScanKernels),
                         [](const testing::TestParamInfo<ScanKernel>& k) {
                           return std::string(kernelName(k.param));
                         });

TEST(KernelAvailable, Avx2AsTheCompilersOwnDetectionHasIt) {
  // vem asks the C library where it can, which must choose as libgcc would.
#if defined(__x86_64__) && !defined(VEM_PORTABLE_ONLY)
  EXPECT_EQ(kernelAvailable(ScanKernel::Avx2), __builtin_cpu_supports("avx2") &&
                                                   __builtin_cpu_supports("popcnt") &&
                                                   __builtin_cpu_supports("bmi"));
  EXPECT_EQ(kernelAvailable(ScanKernel::Avx2), __builtin_cpu_supports("avx2") != 0)
      << "a processor with AVX2 but without POPCNT or BMI1";
#else
  EXPECT_FALSE(kernelAvailable(ScanKernel::Avx2));
#endif
}

TEST(KernelAvailable, Avx512AsTheCompilersOwnDetectionHasIt) {
#if defined(__x86_64__) && !defined(VEM_PORTABLE_ONLY)
  EXPECT_EQ(kernelAvailable(ScanKernel::Avx512), kernelAvailable(ScanKernel::Avx2) &&
                                                     __builtin_cpu_supports("avx512f") &&
                                                     __builtin_cpu_supports("avx512bw"));
#else
  EXPECT_FALSE(kernelAvailable(ScanKernel::Avx512));
#endif
}

TEST(FastestKernel, IsTheVectorKernelOfTheTarget) {
  // What each build must run by default: NEON needs no run-time check.
#if defined(VEM_PORTABLE_ONLY)
  EXPECT_EQ(fastestKernel(), ScanKernel::Portable);
#elif defined(__aarch64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  EXPECT_EQ(fastestKernel(), ScanKernel::Neon);
#elif defined(__x86_64__)
  // As the compiler's own detection sees the processor, not as vem's.
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") &&
                    __builtin_cpu_supports("bmi");
  const bool avx512 = avx2 && __builtin_cpu_supports("avx512f") &&
                      __builtin_cpu_supports("avx512bw");
  EXPECT_EQ(kernelName(fastestKernel()), std::string(avx512 ? "Avx512"
                                                     : avx2 ? "Avx2"
                                                            : "Portable"));
#else
  EXPECT_EQ(fastestKernel(), ScanKernel::Portable);
#endif
}

}  // namespace
}  // namespace vem
