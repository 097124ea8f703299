// The fold that tells which spellings a file system may take for one name.
#include <gtest/gtest.h>

#include "io/spelling.h"

namespace vem {
namespace {

struct FoldCase {
  const char* a;
  const char* b;
  bool alike;        // with forms folded
  bool alikeByCase;  // by case alone
};

TEST(FoldedName, SpellingsOfOneNameFoldAlikeAndOthersDoNot) {
  const FoldCase cases[] = {
      {"A.PCX", "a.pcx", true, true},
      {"\xC3\x89t\xC3\xA9.pcx", "\xC3\xA9T\xC3\x89.PCX", true, true},  // Été, éTÉ
      {"\xC3\xA9.pcx", "e\xCC\x81.pcx", true, false},                  // é, e and U+0301
      {"\xC3\x89.pcx", "e\xCC\x81.pcx", true, false},                  // É
      {"\xC5\x81\xC3\x93"
       "D\xC5\xB9",
       "\xC5\x82\xC3\xB3"
       "d\xC5\xBA",
       true, true},                                          // ŁÓDŹ
      {"\xC5\xB8", "\xC3\xBF", true, true},                  // Ÿ, ÿ
      {"\xC3\x9E", "\xC3\xBE", true, true},                  // Þ, þ
      {"\xD0\xAF", "\xD1\x8F", true, true},                  // Я, я
      {"\xCE\xA3", "\xCF\x83", true, true},                  // Σ, σ
      {"\xD0\x96\xD0\x81", "\xD0\xB6\xD1\x91", true, true},  // ЖЁ, жё
      {"a.pcx", "b.pcx", false, false},
      {"e.pcx", "\xC3\xA9.pcx", false, false},
      {"\xC3\x9F", "ss", false, false},        // ß
      {"\xC3\x97", "\xC3\xB7", false, false},  // ×, ÷
      {"\xFF.pcx", "\xFE.pcx", false, false},  // no UTF-8
      {"\xC3", "\xE3", false, false},          // cut short
  };
  for (const FoldCase& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(foldedName(c.a) == foldedName(c.b), c.alike);
    EXPECT_EQ(foldedName(c.a, false) == foldedName(c.b, false), c.alikeByCase);
  }
}

}  // namespace
}  // namespace vem
