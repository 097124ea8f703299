#include "pcx/pcx_scan.h"

#include <algorithm>
#include <cinttypes>

namespace vem {

ScanStats scanImageData(InputStream& in, OutputStream* out, const PcxHeader& header) {
  ScanStats s;
  s.imageSize = std::int32_t{header.hRes} * std::int32_t{header.vRes};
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
      int count = b - kRunPacket;
      s.maxRun = std::max<std::int64_t>(s.maxRun, count);
      s.pixelsCounted += count;
    }
    if (out != nullptr && out->error != 0) break;
  }
  return s;
}

std::int64_t copyTrailer(InputStream& in, OutputStream* out) {
  std::int64_t count = 0;
  for (;;) {
    if (out != nullptr && out->error != 0) return count;
    if (in.pos == in.len && !refillInput(in)) return count;
    std::size_t n = in.len - in.pos;
    if (out != nullptr) writeBytes(*out, in.data + in.pos, n);
    in.pos = in.len;
    count += static_cast<std::int64_t>(n);
  }
}

void reportStats(const ScanStats& s, std::FILE* out) {
  std::fprintf(out,
               "Pcx File Stats\nByes in Image Data:%" PRId64 " Max Run:%" PRId64
               " Image Size:%" PRId64 " Pallette size:%" PRId64 "\n",
               s.dataBytes, s.maxRun, s.imageSize, s.paletteBytes);
}

}  // namespace vem
