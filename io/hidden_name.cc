#include "io/hidden_name.h"

namespace vem {

std::string hiddenName(const std::string& leaf, std::size_t nameMax, std::uint64_t entropy) {
  static std::uint64_t calls = 0;
  // splitmix64: every call, even in the same clock tick, gets other letters.
  std::uint64_t x = entropy + 0x9E3779B97F4A7C15u * ++calls;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
  x ^= x >> 31;
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string suffix(6, 'x');
  for (char& ch : suffix) {
    ch = kLetters[x % (sizeof kLetters - 1)];
    x /= sizeof kLetters - 1;
  }

  const std::size_t room = nameMax > suffix.size() + 2 ? nameMax - suffix.size() - 2 : 0;
  std::size_t keep = leaf.size();
  if (keep > room) {
    keep = room;
    while (keep > 0 && (static_cast<unsigned char>(leaf[keep]) & 0xC0) == 0x80) --keep;
  }
  std::string name = ".";
  name.append(leaf, 0, keep);
  name += '.';
  name += suffix;
  return name;
}

}  // namespace vem
