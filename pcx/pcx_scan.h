// The run-length encoded image data after the header, and the bytes after it.
//
// The scan only counts: it walks the packets until they stand for more pixels
// than hRes x vRes, copying each byte to the output (when there is one) as it
// goes. Every byte after that is the trailer (an 8-bit image's palette).
#pragma once

#include <cstdint>
#include <cstdio>

#include "io/byte_stream.h"
#include "pcx/pcx_header.h"
#include "pcx/scan_kernels.h"

namespace vem {

inline constexpr int kRunPacket = 0xC0;  // 11xxxxxx: run of xxxxxx, value byte next

// 64-bit so that files of 2 GiB and more are counted right.
struct ScanStats {
  std::int64_t dataBytes = 0;     // bytes of the scanned packets
  std::int64_t maxRun = 0;        // largest run count met; 0 with no run packet
  std::int64_t imageSize = 0;     // hRes x vRes as signed 16-bit words
  std::int64_t paletteBytes = 0;  // bytes after the scan up to the end of input
  std::int64_t pixelsCounted = 0;
  bool endedEarly = false;  // the input stopped before the scan was over

  bool operator==(const ScanStats&) const = default;
};

// Scans from the stream's position. When the input stops early (its end, or a
// read error the stream records) the scan stops at once and says so. It also
// stops once the output has failed, since nothing more can be kept.
ScanStats scanImageData(InputStream& in, OutputStream* out, const PcxHeader& header);

// The scan for any image size, with a chosen kernel.
ScanStats scanPackets(InputStream& in, OutputStream* out, std::int64_t imageSize,
                      ScanKernel kernel = fastestKernel());

// The same scan, one byte at a time, as plainly as the packet rules read: what
// the fast scan is checked against.
ScanStats referenceScan(InputStream& in, OutputStream* out, std::int64_t imageSize);

// Copies and counts every byte left in the input.
std::int64_t copyTrailer(InputStream& in, OutputStream* out);

void reportStats(const ScanStats& stats, std::FILE* out = stdout);

}  // namespace vem
