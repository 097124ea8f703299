/*
 * Counts the pixels that the packets stand for and leaves the input at the first trailer byte,
 * where copyTrailer goes on. scanPackets hands buffered blocks to scanSpan, with ScanState
 * carrying a run whose value byte lies in the next block. referenceScan keeps the same counts
 * through readByte alone.
 */
#include "pcx/pcx_scan.h"

#include <algorithm>
#include <cinttypes>

namespace vem {

ScanStats scanImageData(InputStream& in, OutputStream* out, const PcxHeader& header) {
  // The product of two 16-bit values fits 32 bits. With just one of them negative it is below
  // zero, and no packet is read.
  return scanPackets(in, out, std::int32_t{header.hRes} * std::int32_t{header.vRes});
}

ScanStats scanPackets(InputStream& in, OutputStream* out, std::int64_t imageSize,
                      ScanKernel kernel) {
  ScanState state = startScan(imageSize);
  const std::int64_t start = inputPosition(in);
  bool endedEarly = false;
  while (!state.done) {
    if (in.pos == in.len && !refillInput(in)) {
      endedEarly = true;
      break;
    }
    takeFromBlock(in, out, state,
                  [kernel](ScanState& s, const std::uint8_t* bytes, std::size_t count) {
                    return scanSpan(s, bytes, count, kernel);
                  });
    // A failed output leaves endedEarly false, as that flag speaks of the input only.
    if (out != nullptr && out->error != 0) break;
  }
  ScanStats s;
  // Includes a last run byte whose value byte never came, though its pixels are not counted.
  s.dataBytes = inputPosition(in) - start;
  s.maxRun = state.maxRun;
  s.imageSize = state.imageSize;
  s.pixelsCounted = state.pixels;
  s.endedEarly = endedEarly;
  return s;
}

ScanStats referenceScan(InputStream& in, OutputStream* out, std::int64_t imageSize) {
  ScanStats s;
  s.imageSize = imageSize;
  // Goes one packet past an exact fit: a scan ends when the count passes the
  // size, not when it reaches it.
  while (s.pixelsCounted <= s.imageSize) {
    int b = readByte(in);
    if (b < 0) {
      s.endedEarly = true;
      break;
    }
    if (out != nullptr) writeByte(*out, static_cast<std::uint8_t>(b));
    s.dataBytes += 1;
    if (b < kRunPacket) {
      s.pixelsCounted += 1;
    } else {
      int value = readByte(in);
      if (value < 0) {
        s.endedEarly = true;
        break;
      }
      if (out != nullptr) writeByte(*out, static_cast<std::uint8_t>(value));
      s.dataBytes += 1;
      // 0xC5 gives 5; 0xC0 gives a run of 0, two bytes that add no pixels.
      int count = b - kRunPacket;
      s.maxRun = std::max<std::int64_t>(s.maxRun, count);
      s.pixelsCounted += count;
    }
    if (out != nullptr && out->error != 0) break;
  }
  return s;
}

std::int64_t copyTrailer(InputStream& in, OutputStream* out) {
  return out != nullptr ? copyRest(in, *out) : skipRest(in);
}

// Neither scan sets paletteBytes, so it prints as 0 unless the caller has stored the trailer's
// length there.
void reportStats(const ScanStats& s, std::FILE* out) {
  std::fprintf(out,
               "Pcx File Stats\nByes in Image Data:%" PRId64 " Max Run:%" PRId64
               " Image Size:%" PRId64 " Pallette size:%" PRId64 "\n",
               s.dataBytes, s.maxRun, s.imageSize, s.paletteBytes);
}

}  // namespace vem
