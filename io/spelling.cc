#include "io/spelling.h"

#include <cstdint>

namespace vem {

namespace {

// U+00C0 to U+017F: the letter each decomposes to, and its mark (a key into
// markOf), blank for those that do not decompose.
constexpr std::string_view kBase =
    "AAAAAA CEEEEIIII NOOOOO  UUUUY  "
    "aaaaaa ceeeeiiii nooooo  uuuuy y"
    "AaAaAaCcCcCcCcDd  EeEeEeEeEeGgGg"
    "GgGgHh  IiIiIiIiI   JjKk LlLlLl "
    "   NnNnNn   OoOoOo  RrRrRrSsSsSs"
    "SsTtTt  UuUuUuUuUuUuWwYyYZzZzZz ";
constexpr std::string_view kMark =
    "`'^~:o ,`'^:`'^: ~`'^~:  `'^:'  "
    "`'^~:o ,`'^:`'^: ~`'^~:  `'^:' :"
    "--uu;;''^^..vvvv  --uu..;;vv^^uu"
    "..,,^^  ~~--uu;;.   ^^,, '',,vv "
    "   '',,vv   --uu\"\"  '',,vv''^^,,"
    "vv,,vv  ~~--uuoo\"\";;^^^^:''..vv ";

char32_t markOf(char key) {
  switch (key) {
    case '`': return 0x300;
    case '\'': return 0x301;
    case '^': return 0x302;
    case '~': return 0x303;
    case '-': return 0x304;
    case 'u': return 0x306;
    case '.': return 0x307;
    case ':': return 0x308;
    case 'o': return 0x30A;
    case '"': return 0x30B;
    case 'v': return 0x30C;
    case ',': return 0x327;
    default: return 0x328;  // ';'
  }
}

char32_t smallLetter(char32_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if (c == 0x178) return 0xFF;
  // Latin Extended-A pairs its capitals and small letters, capital first.
  const bool evenFirst = (c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177);
  const bool oddFirst = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
  if ((evenFirst && c % 2 == 0) || (oddFirst && c % 2 == 1)) return c + 1;
  if ((c >= 0x391 && c <= 0x3AB && c != 0x3A2) || (c >= 0x410 && c <= 0x42F)) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

// The code point at name[at], or a byte that is no UTF-8 marked as such
// (above every code point); at moves past it.
char32_t nextCodePoint(std::string_view name, std::size_t& at) {
  const auto lead = static_cast<std::uint8_t>(name[at++]);
  std::size_t more = 4;  // no UTF-8 lead byte
  if (lead < 0x80) {
    more = 0;
  } else if (lead >= 0xC2 && lead < 0xE0) {
    more = 1;
  } else if (lead >= 0xE0 && lead < 0xF0) {
    more = 2;
  } else if (lead >= 0xF0 && lead < 0xF5) {
    more = 3;
  }
  if (more == 4) return 0x110000 + lead;
  char32_t c = more == 0 ? lead : lead & (0x3Fu >> more);
  for (std::size_t k = 0; k < more; ++k) {
    if (at + k >= name.size() || (static_cast<std::uint8_t>(name[at + k]) & 0xC0) != 0x80)
      return 0x110000 + lead;
    c = (c << 6) | (static_cast<std::uint8_t>(name[at + k]) & 0x3Fu);
  }
  at += more;
  return c;
}

}  // namespace

std::u32string foldedName(std::string_view name, bool forms) {
  std::u32string folded;
  folded.reserve(name.size());
  for (std::size_t at = 0; at < name.size();) {
    const char32_t c = nextCodePoint(name, at);
    if (forms && c >= 0xC0 && c < 0x180 && kBase[c - 0xC0] != ' ') {
      folded += smallLetter(static_cast<unsigned char>(kBase[c - 0xC0]));
      folded += markOf(kMark[c - 0xC0]);
    } else {
      folded += smallLetter(c);
    }
  }
  return folded;
}

bool oneFile(const FileInfo& a, FileHandle fileA, const FileInfo& b, FileHandle fileB) {
  if (sameFile(a, b)) return true;
  return a.kind == FileKind::Regular && b.kind == FileKind::Regular && a.id.volume == b.id.volume &&
         fileA != kNoFile && fileB != kNoFile && oneFileTwoSpellings(fileA, fileB);
}

}  // namespace vem
