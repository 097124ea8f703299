// The name a new file has beside the output it will replace, where it needs
// one: the same on every system; only where its randomness comes from
// differs (output_place_posix.cc, output_place_windows.cc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vem {

// ".LEAF.XXXXXX": the output's name with six letters or digits drawn from
// entropy and a counter of the calls, LEAF cut at a character's start as far
// as it must be for the whole to fit nameMax bytes, so that a name of any
// allowed length gets its new file. A name that is taken anyway makes the
// caller ask for another.
std::string hiddenName(const std::string& leaf, std::size_t nameMax, std::uint64_t entropy);

}  // namespace vem
