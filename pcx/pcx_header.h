// The 128-byte PCX header: read, print, normalise, write.
//
// No field is checked against what the PCX format allows: any 128 bytes are a
// header, and every byte not rewritten goes back out exactly as it came in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "io/byte_stream.h"

namespace vem {

inline constexpr std::size_t kPcxHeaderSize = 128;

using PcxHeaderBytes = std::array<std::uint8_t, kPcxHeaderSize>;

struct PcxHeader {
  std::int8_t manufacturer = 0;
  std::int8_t version = 0;
  std::int8_t encoding = 0;
  std::int8_t bitsPerPixel = 0;
  std::int16_t xMin = 0;  // the window runs from xMin,yMin to xMax,yMax inclusive
  std::int16_t yMin = 0;
  std::int16_t xMax = 0;
  std::int16_t yMax = 0;
  std::int16_t hRes = 0;  // taken as the image width in pixels
  std::int16_t vRes = 0;  // taken as the image height in pixels
  std::array<std::uint8_t, 48> colorMap{};
  std::int8_t reserved = 0;
  std::int8_t planes = 0;
  std::int16_t bytesPerLine = 0;
  std::int16_t paletteType = 0;
  std::array<std::uint8_t, 58> filler{};
};

PcxHeader decodeHeader(const PcxHeaderBytes& bytes);
PcxHeaderBytes encodeHeader(const PcxHeader& header);

// Reads 128 bytes; bytes missing at the end of a short input are taken as 0xFF.
// A read error also leaves 0xFF bytes; the stream records it for the caller.
PcxHeader readHeader(InputStream& in);

// Prints the fields on two lines.
void reportHeader(const PcxHeader& header, std::FILE* out = stdout);

// Moves the window to 0,0, stores width and height in hRes and vRes, and
// prints the new values. All arithmetic wraps at 16 bits.
void normaliseHeader(PcxHeader& header, std::FILE* out = stdout);

void writeHeader(const PcxHeader& header, OutputStream& out);

}  // namespace vem
