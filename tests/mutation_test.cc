// Every real sample with each byte flipped in turn, and cut at every length:
// the whole pass must hold on each (see pass_check.h), and the fast scan
// must agree with the reference on the image data of each.
#include <gtest/gtest.h>

#include "pass_check.h"
#include "pcx/scan_kernels.h"
#include "scan_compare.h"
#include "test_support.h"

namespace vem {
namespace {

using test::Bytes;

// The image size a header gives, read from the bytes as they are.
std::int64_t storedImageSize(const Bytes& b) {
  if (b.size() < 16) return -1;
  return std::int32_t{test::le16(b, 12)} * std::int32_t{test::le16(b, 14)};
}

void expectSound(const Bytes& file, const std::string& what) {
  ASSERT_EQ(test::passProblem(file.data(), file.size()), "") << what;
  if (file.size() <= 128) return;
  for (ScanKernel k : kScanKernels) {
    if (!kernelAvailable(k)) continue;
    ASSERT_EQ(
        test::disagreement(file.data() + 128, file.size() - 128, storedImageSize(file), k, {}), "")
        << what;
  }
}

TEST(Mutation, EveryByteFlippedAndEveryCut) {
  const auto paths = test::samplePaths();
  ASSERT_FALSE(paths.empty()) << "no samples in " << VEM_SAMPLES_DIR;
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const Bytes original = *test::readFile(path);
    for (std::size_t i = 0; i < original.size(); ++i) {
      Bytes flipped = original;
      flipped[i] ^= 0xFF;
      expectSound(flipped, "byte " + std::to_string(i) + " flipped");
      if (HasFatalFailure()) return;
    }
    for (std::size_t cut = 0; cut <= original.size(); ++cut) {
      expectSound(Bytes(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(cut)),
                  "cut at " + std::to_string(cut));
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace vem
