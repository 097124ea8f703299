// Synthetic 8-bit PCX image data for benchmarks: each line run-length encoded
// the way a real encoder does it (runs within a line, at most 63 long, values
// of 0xC0 and above always in a run packet).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vem::bench {

enum class ImageKind {
  Photo,     // smooth noise: mostly literals, a quarter of them escaped as runs of 1
  Mixed,     // stretches of literals between runs of 2 to 20
  Runs,      // mostly long runs, 8 to 63
  Literals,  // literals only: no byte of 0xC0 or above
  High,      // every pixel escaped as a run of 1, of a value 0xC0 and above: no byte below
};

bool parseKind(const std::string& name, ImageKind& kind);
const char* kindName(ImageKind kind);

// Rough encoded bytes per pixel, to pick a width that reaches a target size.
double bytesPerPixel(ImageKind kind);

struct LineEncoder {
  ImageKind kind;
  std::uint64_t rng;
  int level = 128;  // the photo's random walk
};

LineEncoder makeEncoder(ImageKind kind, std::uint64_t seed);

// Appends one encoded line of width pixels.
void encodeLine(LineEncoder& enc, int width, std::vector<std::uint8_t>& out);

// The 128-byte header of an 8-bit, one-plane image of width x height whose
// resolution words hold its width and height.
std::vector<std::uint8_t> imageHeader(int width, int height);

// Encoded image data of about the given size (whole lines), for in-memory
// benchmarks; pixels is set to the image's width x height.
std::vector<std::uint8_t> encodedData(ImageKind kind, std::size_t size, std::int64_t& pixels);

}  // namespace vem::bench
