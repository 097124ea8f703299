// The fast scan kernels against the byte-at-a-time reference on any bytes:
// the first six choose the image size and where a stream's blocks would end.
// Its corpus is fuzz/corpus/fuzz_kernels; how to build the target and run
// it on a scratch copy of that: docs/development.md (Fuzzing).
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "pcx/scan_kernels.h"
#include "scan_compare.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  const auto w = static_cast<std::int16_t>(data[0] | data[1] << 8);
  const auto h = static_cast<std::int16_t>(data[2] | data[3] << 8);
  // Either the size a header would give, or a small one that the data can
  // reach, so that scans end inside the data as often as past it.
  const std::int64_t imageSize = (data[4] & 1) != 0 ? std::int32_t{w} * std::int32_t{h}
                                                    : (data[0] | data[1] << 8) % 4096 - 2;
  const std::size_t step = data[5] + 1u;
  const std::uint8_t* packets = data + 6;
  const std::size_t length = size - 6;
  std::vector<std::size_t> cuts;
  for (std::size_t at = step; at < length; at += step) cuts.push_back(at);

  for (vem::ScanKernel kernel : vem::kScanKernels) {
    if (!vem::kernelAvailable(kernel)) continue;
    const std::string diff = vem::test::disagreement(packets, length, imageSize, kernel, cuts);
    FUZZ_CHECK(diff.empty(), "%s kernel, image size %lld: %s", vem::kernelName(kernel),
               static_cast<long long>(imageSize), diff.c_str());
  }
  return 0;
}
