// The scan alone, in memory, in bytes per second: the reference and each
// kernel on each kind of data. The image size is the data's own, so every
// byte is scanned. 64 KiB is hot in the core's cache, as a block is when vem
// scans it; 64 MiB comes from main memory.
#include <benchmark/benchmark.h>

#include <map>

#include "image_gen.h"
#include "io/byte_stream.h"
#include "pcx/pcx_scan.h"
#include "pcx/scan_kernels.h"

namespace {

using vem::bench::ImageKind;

// The bytes are scanned with pixels as the image size, so the two must come from the same
// generation.
struct Data {
  std::vector<std::uint8_t> bytes;
  std::int64_t pixels = 0;
};

// Generates each kind and size once, on first use, and keeps it for the benchmarks that follow.
// The returned reference stays valid because a std::map does not move its elements when others are
// added.
const Data& dataOf(ImageKind kind, std::size_t size) {
  static std::map<std::pair<ImageKind, std::size_t>, Data> cache;
  Data& d = cache[{kind, size}];
  // Empty bytes mark an entry that was just created.
  if (d.bytes.empty()) d.bytes = vem::bench::encodedData(kind, size, d.pixels);
  return d;
}

enum Engine { kReference, kPortable, kAvx2, kAvx512, kNeon };

// kReference also falls through to Portable, so scan tests for it before using the answer.
vem::ScanKernel kernelOf(Engine engine) {
  return engine == kAvx2     ? vem::ScanKernel::Avx2
         : engine == kAvx512 ? vem::ScanKernel::Avx512
         : engine == kNeon   ? vem::ScanKernel::Neon
                             : vem::ScanKernel::Portable;
}

void scan(benchmark::State& state, ImageKind kind, Engine engine) {
  // Tested before dataOf, so that a kernel that cannot run costs no data generation.
  if (engine != kReference && !vem::kernelAvailable(kernelOf(engine))) {
    state.SkipWithError("kernel not in this build or not on this processor");
    return;
  }
  const Data& d = dataOf(kind, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // A scan uses up its stream, so each iteration needs a new one. It only points at the cached
    // bytes, which keeps the setup inside the timed loop small.
    vem::InputStream in = vem::inputFromMemory(d.bytes.data(), d.bytes.size());
    vem::ScanStats s = engine == kReference
                           ? vem::referenceScan(in, nullptr, d.pixels)
                           : vem::scanPackets(in, nullptr, d.pixels, kernelOf(engine));
    // Keeps the compiler from dropping a scan whose result nothing else reads.
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(d.bytes.size()));
}

// The kind serves as both name and enumerator: Photo with kAvx2 registers scan/Photo_kAvx2, run
// with 65536 and 67108864 bytes.
#define VEM_SCAN_BENCH(kind, engine)                                \
  BENCHMARK_CAPTURE(scan, kind##_##engine, ImageKind::kind, engine) \
      ->Arg(64 << 10)                                               \
      ->Arg(64 << 20)                                               \
      ->Unit(benchmark::kMicrosecond)

VEM_SCAN_BENCH(Photo, kReference);
VEM_SCAN_BENCH(Photo, kPortable);
VEM_SCAN_BENCH(Photo, kAvx2);
VEM_SCAN_BENCH(Photo, kAvx512);
VEM_SCAN_BENCH(Photo, kNeon);
VEM_SCAN_BENCH(Mixed, kReference);
VEM_SCAN_BENCH(Mixed, kPortable);
VEM_SCAN_BENCH(Mixed, kAvx2);
VEM_SCAN_BENCH(Mixed, kAvx512);
VEM_SCAN_BENCH(Mixed, kNeon);
VEM_SCAN_BENCH(Runs, kReference);
VEM_SCAN_BENCH(Runs, kPortable);
VEM_SCAN_BENCH(Runs, kAvx2);
VEM_SCAN_BENCH(Runs, kAvx512);
VEM_SCAN_BENCH(Runs, kNeon);
VEM_SCAN_BENCH(Literals, kReference);
VEM_SCAN_BENCH(Literals, kPortable);
VEM_SCAN_BENCH(Literals, kAvx2);
VEM_SCAN_BENCH(Literals, kAvx512);
VEM_SCAN_BENCH(Literals, kNeon);
VEM_SCAN_BENCH(High, kReference);
VEM_SCAN_BENCH(High, kPortable);
VEM_SCAN_BENCH(High, kAvx2);
VEM_SCAN_BENCH(High, kAvx512);
VEM_SCAN_BENCH(High, kNeon);

}  // namespace

BENCHMARK_MAIN();
