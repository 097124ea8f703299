// The name a new file has beside the output it will replace, where it needs
// one: the same on every system; only where its randomness comes from
// differs (new_file_posix.cc, new_file_windows.cc).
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

// What making a file under a name came to.
enum class NameTry { Made, Taken, Failed };

// Tries names from nextName() with make(name) until one is made, or one
// fails for another cause than being taken, 100 names at most: the name made,
// or empty. Whatever make leaves behind on failure (errno, say) is left as
// it is.
template <typename NextName, typename Make>
std::string makeUnderHiddenName(NextName nextName, Make make) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = nextName();
    const NameTry tried = make(name);
    if (tried == NameTry::Made) return name;
    if (tried == NameTry::Failed) break;
  }
  return {};
}

}  // namespace vem
