// Fixtures that the tests of the real binary share: the big image, what an
// output held before a run, a folder's names, the ordinary user.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"

namespace vem::test {

// A folder's names, sorted, as listing gives them.
using Names = std::vector<std::string>;

// 600 x 500 pixels, every one a literal byte (below 0xC0): 300,000 bytes of
// image data, more than a pipe holds and than the file-size limit of the
// failing runs, then a palette. The header is normal (window at 0,0,
// resolution words its size), so that the copy is the input byte for byte.
inline Bytes bigImage(std::uint8_t pixel, std::uint8_t palette = 0x77) {
  return concat(
      {makeHeader(0, 0, 599, 499, 600, 500), repeat(pixel, 300000), {0x0C}, repeat(palette, 768)});
}

// What an output held before the run: bytes no copy has.
inline const Bytes kOldOutput = repeat(0x5A, 3000);

// The user that rows which differ for an ordinary user run vem as (POSIX):
// root passes every permission check.
inline constexpr int kNobody = 65534;

}  // namespace vem::test
