// make_image KIND SIZE OUT: writes an 8-bit PCX image of about SIZE bytes
// (suffixes K, M, G) of the given kind (photo, mixed, runs, literals, high),
// whose resolution words hold its width and height, followed by a 256-colour
// palette.
//
// The largest image is 32766 x 32766 pixels. Where a kind's data for that
// image is shorter than SIZE (long runs; photo data past about 1.3 GB), the
// file is filled up to SIZE after the palette, and make_image says so: the
// fill is trailer, counted but not scanned.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "image_gen.h"

using namespace vem::bench;

namespace {

bool parseSize(const std::string& text, long long& size) {
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  std::string unit = end;
  if (unit == "K") v *= 1024;
  else if (unit == "M") v *= 1024 * 1024;
  else if (unit == "G") v *= 1024.0 * 1024 * 1024;
  else if (!unit.empty()) return false;
  size = static_cast<long long>(v);
  return size > 0;
}

}  // namespace

int main(int argc, char** argv) {
  ImageKind kind{};
  long long target = 0;
  if (argc != 4 || !parseKind(argv[1], kind) || !parseSize(argv[2], target)) {
    std::fprintf(stderr, "usage: make_image photo|mixed|runs|literals|high SIZE[K|M|G] OUT\n");
    return 2;
  }
  std::FILE* f = std::fopen(argv[3], "wb");
  if (f == nullptr) {
    std::perror(argv[3]);
    return 1;
  }
  const int maxSide = 32766;  // even, as PCX lines are
  double pixels = static_cast<double>(target) / bytesPerPixel(kind);
  int width = static_cast<int>(std::sqrt(pixels)) & ~1;
  width = std::max(16, std::min(width, maxSide));

  std::vector<std::uint8_t> header = imageHeader(width, 1);  // height written at the end
  std::fwrite(header.data(), 1, header.size(), f);
  LineEncoder enc = makeEncoder(kind, 1);
  std::vector<std::uint8_t> line;
  long long written = static_cast<long long>(header.size());
  int height = 0;
  while (written + 769 < target && height < maxSide) {
    line.clear();
    encodeLine(enc, width, line);
    std::fwrite(line.data(), 1, line.size(), f);
    written += static_cast<long long>(line.size());
    ++height;
  }
  std::vector<std::uint8_t> palette(769);
  palette[0] = 0x0C;
  for (int i = 0; i < 768; ++i)
    palette[static_cast<std::size_t>(i) + 1] = static_cast<std::uint8_t>(i / 3);
  std::fwrite(palette.data(), 1, palette.size(), f);
  written += 769;
  const bool filled = written < target;
  if (filled) {
    std::vector<std::uint8_t> fill(1 << 20, 0x5A);
    while (written < target) {
      auto n = static_cast<std::size_t>(std::min<long long>(target - written, 1 << 20));
      std::fwrite(fill.data(), 1, n, f);
      written += static_cast<long long>(n);
    }
  }
  header = imageHeader(width, height);
  std::fseek(f, 0, SEEK_SET);
  std::fwrite(header.data(), 1, header.size(), f);
  if (std::fclose(f) != 0) {
    std::perror(argv[3]);
    return 1;
  }
  if (filled) {
    std::fprintf(stderr,
                 "make_image: the largest %s image is shorter than %s; filled after the palette\n",
                 kindName(kind), argv[2]);
  }
  std::printf("%s %dx%d %lld bytes\n", argv[3], width, height, written);
  return 0;
}
