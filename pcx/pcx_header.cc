/*
 * Turns the 128 header bytes into a PcxHeader and back, at fixed offsets, with 16-bit fields low
 * byte first. decodeHeader and encodeHeader must keep the same offsets; together their fields
 * cover all 128 bytes, so an unchanged header encodes to the bytes it came from. readHeader and
 * writeHeader join them to the streams, and normaliseHeader alters the struct in between.
 */
#include "pcx/pcx_header.h"

#include <algorithm>

namespace vem {

namespace {

std::int8_t s8(const PcxHeaderBytes& b, std::size_t at) { return static_cast<std::int8_t>(b[at]); }

std::int16_t le16(const PcxHeaderBytes& b, std::size_t at) {
  // The cast brings back the sign: bytes FF FF give -1, and 00 80 give -32768.
  return static_cast<std::int16_t>(b[at] | (b[at + 1] << 8));
}

void putS8(PcxHeaderBytes& b, std::size_t at, std::int8_t v) {
  b[at] = static_cast<std::uint8_t>(v);
}

void putLe16(PcxHeaderBytes& b, std::size_t at, std::int16_t v) {
  // Unsigned, so that the shift below brings in zeros: -2 becomes 0xFFFE, stored as FE FF.
  auto u = static_cast<std::uint16_t>(v);
  b[at] = static_cast<std::uint8_t>(u & 0xFF);
  b[at + 1] = static_cast<std::uint8_t>(u >> 8);
}

// The length comes from the array's type, so at + N must stay within the 128 bytes.
template <std::size_t N>
void getBlock(const PcxHeaderBytes& b, std::size_t at, std::array<std::uint8_t, N>& to) {
  std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), N, to.begin());
}

template <std::size_t N>
void putBlock(PcxHeaderBytes& b, std::size_t at, const std::array<std::uint8_t, N>& from) {
  std::copy_n(from.begin(), N, b.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

PcxHeader decodeHeader(const PcxHeaderBytes& b) {
  PcxHeader h;
  h.manufacturer = s8(b, 0);
  h.version = s8(b, 1);
  h.encoding = s8(b, 2);
  h.bitsPerPixel = s8(b, 3);
  h.xMin = le16(b, 4);
  h.yMin = le16(b, 6);
  h.xMax = le16(b, 8);
  h.yMax = le16(b, 10);
  h.hRes = le16(b, 12);
  h.vRes = le16(b, 14);
  getBlock(b, 16, h.colorMap);
  h.reserved = s8(b, 64);
  h.planes = s8(b, 65);
  h.bytesPerLine = le16(b, 66);
  h.paletteType = le16(b, 68);
  getBlock(b, 70, h.filler);
  return h;
}

PcxHeaderBytes encodeHeader(const PcxHeader& h) {
  PcxHeaderBytes b{};
  putS8(b, 0, h.manufacturer);
  putS8(b, 1, h.version);
  putS8(b, 2, h.encoding);
  putS8(b, 3, h.bitsPerPixel);
  putLe16(b, 4, h.xMin);
  putLe16(b, 6, h.yMin);
  putLe16(b, 8, h.xMax);
  putLe16(b, 10, h.yMax);
  putLe16(b, 12, h.hRes);
  putLe16(b, 14, h.vRes);
  putBlock(b, 16, h.colorMap);
  putS8(b, 64, h.reserved);
  putS8(b, 65, h.planes);
  putLe16(b, 66, h.bytesPerLine);
  putLe16(b, 68, h.paletteType);
  putBlock(b, 70, h.filler);
  return b;
}

PcxHeader readHeader(InputStream& in) {
  PcxHeaderBytes bytes;
  for (auto& byte : bytes) {
    // A missing byte does not end the loop. An empty input thus decodes to -1 in each numeric
    // field, from which normaliseHeader makes hRes and vRes 0.
    int b = readByte(in);
    byte = b < 0 ? 0xFF : static_cast<std::uint8_t>(b);
  }
  return decodeHeader(bytes);
}

void reportHeader(const PcxHeader& h, std::FILE* out) {
  std::fprintf(out, "M:%d v:%d Enc:%d Bpp:%d Res:%d Cp:%d \n", h.manufacturer, h.version,
               h.encoding, h.bitsPerPixel, h.reserved, h.planes);
  std::fprintf(out, "X:%d Y:%d W:%d H:%d Hr:%d Vr:%d Bpl:%d Pt:%d\n", h.xMin, h.yMin, h.xMax,
               h.yMax, h.hRes, h.vRes, h.bytesPerLine, h.paletteType);
}

void normaliseHeader(PcxHeader& h, std::FILE* out) {
  if (h.xMin > 0) {
    // xMax has to move before xMin is cleared: 10 to 329 becomes 0 to 319. A minimum of zero or
    // less is left as it is.
    h.xMax = static_cast<std::int16_t>(h.xMax - h.xMin);
    h.xMin = 0;
  }
  if (h.yMin > 0) {
    h.yMax = static_cast<std::int16_t>(h.yMax - h.yMin);
    h.yMin = 0;
  }
  // The bounds are inclusive, hence the 1: xMax 319 gives 320, and 32767 wraps to -32768.
  h.hRes = static_cast<std::int16_t>(h.xMax + 1);
  h.vRes = static_cast<std::int16_t>(h.yMax + 1);
  std::fprintf(out, "Converted to :-\nX:%d Y:%d W:%d H:%d Hr:%d Vr:%d\n", h.xMin, h.yMin, h.xMax,
               h.yMax, h.hRes, h.vRes);
}

void writeHeader(const PcxHeader& h, OutputStream& out) {
  PcxHeaderBytes bytes = encodeHeader(h);
  writeBytes(out, bytes.data(), bytes.size());
}

}  // namespace vem
