/*
 * Generates run-length encoded 8-bit PCX lines from a seeded pseudo-random generator, so the same
 * kind and seed give the same bytes. A LineEncoder carries the generator's state and the photo
 * level from one line to the next, so the bytes of a line depend on the lines encoded before it.
 * encodeLine picks values and run lengths by kind and leaves the packet format to putRun and
 * putPixel, except for literals drawn below 0xC0, which it appends itself.
 */
#include "image_gen.h"

#include <algorithm>

namespace vem::bench {

namespace {

// The state must not be 0: shifts and exclusive ors would keep it there.
std::uint64_t next(std::uint64_t& s) {  // xorshift64*: fast, and good enough here
  s ^= s >> 12;
  s ^= s << 25;
  s ^= s >> 27;
  return s * 0x2545F4914F6CDD1DULL;
}

// Keeps the upper 31 bits of the draw, so the result lies in 0 to n - 1; n must be positive.
int below(std::uint64_t& s, int n) {
  return static_cast<int>((next(s) >> 33) % static_cast<std::uint64_t>(n));
}

// A count of 130 becomes FF v FF v C4 v (63 + 63 + 4); a count of 0 writes nothing.
void putRun(std::vector<std::uint8_t>& out, int count, int value) {
  while (count > 0) {
    int n = std::min(count, 63);
    out.push_back(static_cast<std::uint8_t>(0xC0 + n));
    out.push_back(static_cast<std::uint8_t>(value));
    count -= n;
  }
}

void putPixel(std::vector<std::uint8_t>& out, int value) {
  // Written bare, such a byte would read as a run count: 200 goes out as C1 C8.
  if (value >= 0xC0) {
    putRun(out, 1, value);
  } else {
    out.push_back(static_cast<std::uint8_t>(value));
  }
}

}  // namespace

bool parseKind(const std::string& name, ImageKind& kind) {
  for (ImageKind k : {ImageKind::Photo, ImageKind::Mixed, ImageKind::Runs, ImageKind::Literals,
                      ImageKind::High}) {
    if (name == kindName(k)) {
      kind = k;
      return true;
    }
  }
  return false;
}

const char* kindName(ImageKind kind) {
  switch (kind) {
    case ImageKind::Photo: return "photo";
    case ImageKind::Mixed: return "mixed";
    case ImageKind::Runs: return "runs";
    case ImageKind::Literals: return "literals";
    case ImageKind::High: return "high";
  }
  return "?";
}

double bytesPerPixel(ImageKind kind) {
  switch (kind) {
    case ImageKind::Photo: return 1.2;
    case ImageKind::Mixed: return 0.5;
    case ImageKind::Runs: return 0.06;
    case ImageKind::Literals: return 1.0;
    case ImageKind::High: return 2.0;
  }
  return 1.0;
}

LineEncoder makeEncoder(ImageKind kind, std::uint64_t seed) {
  // The added 1 gives seed 0 a state of 1 instead of 0.
  return LineEncoder{kind, seed * 0x9E3779B97F4A7C15ULL + 1};
}

void encodeLine(LineEncoder& enc, int width, std::vector<std::uint8_t>& out) {
  int x = 0;
  // Each case advances x by at least 1 and never past width, so no run crosses into the next line.
  while (x < width) {
    int left = width - x;
    switch (enc.kind) {
      case ImageKind::Photo: {
        enc.level = std::clamp(enc.level + below(enc.rng, 25) - 12, 0, 255);
        int same = 1;  // neighbours that happen to match
        while (same < left && below(enc.rng, 16) == 0) ++same;
        if (same == 1) {
          putPixel(out, enc.level);
        } else {
          putRun(out, same, enc.level);
        }
        x += same;
        break;
      }
      case ImageKind::Mixed: {
        int literals = std::min(left, 1 + below(enc.rng, 12));
        for (int i = 0; i < literals; ++i)
          out.push_back(static_cast<std::uint8_t>(below(enc.rng, 0xC0)));
        x += literals;
        // 0 when the literals have already filled the line.
        int run = std::min(width - x, 2 + below(enc.rng, 19));
        if (run > 0) putRun(out, run, below(enc.rng, 256));
        x += std::max(run, 0);
        break;
      }
      case ImageKind::Literals:
        out.push_back(static_cast<std::uint8_t>(below(enc.rng, 0xC0)));
        x += 1;
        break;
      case ImageKind::High:
        putRun(out, 1, 0xC0 + below(enc.rng, 64));
        x += 1;
        break;
      case ImageKind::Runs: {
        int run = std::min(left, 8 + below(enc.rng, 56));
        if (below(enc.rng, 8) == 0) {
          putPixel(out, below(enc.rng, 256));
          run = 1;
        } else {
          putRun(out, run, below(enc.rng, 256));
        }
        x += run;
        break;
      }
    }
  }
}

std::vector<std::uint8_t> imageHeader(int width, int height) {
  std::vector<std::uint8_t> h(128, 0);
  auto put16 = [&](std::size_t at, int v) {
    h[at] = static_cast<std::uint8_t>(v & 0xFF);
    h[at + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
  };
  h[0] = 10;
  h[1] = 5;
  h[2] = 1;
  h[3] = 8;
  // The last column's index, low byte first: width 4096 is stored as 4095, FF 0F.
  put16(8, width - 1);
  put16(10, height - 1);
  put16(12, width);
  put16(14, height);
  h[65] = 1;
  put16(66, width);
  put16(68, 1);
  return h;
}

std::vector<std::uint8_t> encodedData(ImageKind kind, std::size_t size, std::int64_t& pixels) {
  const int width = 4096;
  LineEncoder enc = makeEncoder(kind, 42);
  std::vector<std::uint8_t> out;
  // The last line may overshoot size, by at most 2 bytes a pixel, so out never reallocates.
  out.reserve(size + 2 * width);
  int lines = 0;
  while (out.size() < size) {
    encodeLine(enc, width, out);
    ++lines;
  }
  pixels = std::int64_t{width} * lines;
  return out;
}

}  // namespace vem::bench
