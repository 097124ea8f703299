// The hidden name beside an output: within the folder's name limit, the
// output's name cut only where a character starts, and no shorter than it
// must be.
#include "io/hidden_name.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace vem {
namespace {

// Whether at is where a UTF-8 character starts in text (or its end).
bool startsCharacter(const std::string& text, std::size_t at) {
  return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

struct HiddenNameCase {
  const char* name;
  std::string leaf;
};

void PrintTo(const HiddenNameCase& c, std::ostream* os) { *os << c.name; }

std::string times(const std::string& character, int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += character;
  return s;
}

class HiddenName : public testing::TestWithParam<HiddenNameCase> {};

TEST_P(HiddenName, FitsTheLimitAndKeepsTheLongestWholeCharacters) {
  const std::string& leaf = GetParam().leaf;
  for (std::size_t nameMax = 16; nameMax <= 260; ++nameMax) {
    SCOPED_TRACE("limit " + std::to_string(nameMax));
    const std::string name = hiddenName(leaf, nameMax, 12345);
    ASSERT_LE(name.size(), nameMax);
    ASSERT_GE(name.size(), 8u);
    EXPECT_EQ(name.front(), '.');
    EXPECT_EQ(name[name.size() - 7], '.');
    for (std::size_t i = name.size() - 6; i < name.size(); ++i)
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(name[i]))) << name;
    const std::string kept = name.substr(1, name.size() - 8);
    ASSERT_EQ(leaf.compare(0, kept.size(), kept), 0) << "not a prefix of the name";
    EXPECT_TRUE(startsCharacter(leaf, kept.size())) << "cut inside a character at " << kept.size();
    // The next character would not have fitted.
    if (kept.size() < leaf.size()) {
      std::size_t next = kept.size() + 1;
      while (!startsCharacter(leaf, next)) ++next;
      EXPECT_GT(next + 8, nameMax) << "cut shorter than it must be: " << kept.size();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Characters, HiddenName,
    testing::Values(HiddenNameCase{"one_byte", std::string(250, 'n') + ".pcx"},
                    HiddenNameCase{"two_bytes", times("\xC3\xA9", 125) + ".pcx"},          // é
                    HiddenNameCase{"three_bytes", times("\xE2\x82\xAC", 84) + ".pcx"},     // €
                    HiddenNameCase{"four_bytes", times("\xF0\x9F\x98\x80", 63) + ".pcx"},  // 😀
                    HiddenNameCase{"mixed", times("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 26)},
                    HiddenNameCase{"short", "out.pcx"}),
    [](const testing::TestParamInfo<HiddenNameCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace vem
