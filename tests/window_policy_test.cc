// The choice between mapping and reading each window, from what the file is
// and what each mapped window cost: tables of facts and costs, no file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/window_policy.h"
#include "test_support.h"

namespace vem {
namespace {

// Feeds invented facts to nextWindow and compares the moves it returns, as letters, with those in
// tables. A WindowPolicy carries state from call to call, so each test makes its own and hands
// that one object to every call in order. The first call settles whether the file is taken in
// windows at all; later ones choose for a single window. Where cost matters, noteMapped and
// noteScanned bracket each mapped window with the fault count before and after it, and the next
// choice rests on the difference.
constexpr std::int64_t kWindow = 4 << 20;
constexpr std::int64_t kSize = 64 * kWindow;

char letter(WindowMove move) {
  switch (move) {
    case WindowMove::Map: return 'M';
    case WindowMove::Read: return 'R';
    case WindowMove::ReadAll: return 'A';
  }
  // Reached only by a value outside the enumerators; no table expects '?', so such a move fails
  // its comparison.
  return '?';
}

struct FirstCase {
  const char* name;
  std::int64_t size;
  std::int64_t minimum;
  bool outputMappable;
  char move;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of its raw
// bytes.
void PrintTo(const FirstCase& c, std::ostream* os) { *os << c.name; }

class FirstWindow : public testing::TestWithParam<FirstCase> {};

TEST_P(FirstWindow, DecidesWhetherTheFileHasWindows) {
  const FirstCase& c = GetParam();
  WindowPolicy policy;
  policy.minimumSize = c.minimum;
  WindowFacts facts;
  facts.start = 128;
  facts.size = c.size;
  facts.allocated = c.size;
  facts.outputMappable = c.outputMappable;
  EXPECT_EQ(letter(nextWindow(policy, facts)), c.move);
  // The output and the minimum are looked at once: the next window of a
  // file that has windows is mapped whatever they say then.
  if (c.move == 'M') {
    // A window starting at or past the end is read, so for the minimum-size row this holds only
    // while kMapMinimumSize is greater than kWindow.
    facts.start = kWindow;
    facts.outputMappable = false;
    EXPECT_EQ(letter(nextWindow(policy, facts)), 'M');
  }
}

// The last two rows set the minimum to 0 to isolate their cause: a size of -1 is still below 0,
// and kSize passes any such minimum, leaving the output as the sole reason for 'A'.
INSTANTIATE_TEST_SUITE_P(
    Cases, FirstWindow,
    testing::Values(FirstCase{"from_the_minimum_size", kMapMinimumSize, kMapMinimumSize, true, 'M'},
                    FirstCase{"below_it", kMapMinimumSize - 1, kMapMinimumSize, true, 'A'},
                    FirstCase{"not_a_regular_file", -1, 0, true, 'A'},
                    FirstCase{"an_output_that_is_not_a_regular_file", kSize, 0, false, 'A'}),
    test::caseName<FirstCase>);

struct FactsCase {
  const char* name;
  WindowChoice choice;
  std::int64_t start;
  std::int64_t allocated;
  bool faulted;
  char move;
};

void PrintTo(const FactsCase& c, std::ostream* os) { *os << c.name; }

class LaterWindow : public testing::TestWithParam<FactsCase> {};

TEST_P(LaterWindow, IsMappedOrReadByTheFacts) {
  const FactsCase& c = GetParam();
  WindowPolicy policy;
  policy.choice = c.choice;
  policy.minimumSize = 0;
  // outputMappable stays at its default, which has to permit mapping or the first assertion fails.
  WindowFacts facts;
  facts.size = kSize;
  facts.allocated = kSize;
  facts.start = 128;
  // The first window has to be decided before the one under test, and a wrong move here would make
  // the rest meaningless. Alternating maps this one, which is why its row expects 'R' next.
  ASSERT_EQ(nextWindow(policy, facts),
            c.choice == WindowChoice::AlwaysRead ? WindowMove::Read : WindowMove::Map);
  if (c.faulted) noteFaulted(policy);
  facts.start = c.start;
  facts.allocated = c.allocated;
  // Taken after the first decision and any noted fault, so the check below sees the second call
  // alone. The sum rises by one whichever move is chosen.
  const std::int64_t decided = policy.mapped + policy.read;
  EXPECT_EQ(letter(nextWindow(policy, facts)), c.move);
  EXPECT_EQ(policy.mapped + policy.read, decided + 1) << "not counted";
}

// AlwaysMapped overrides holes, but neither a fault nor the end of the file. An allocation of -1
// means unknown and is not taken for a hole, though it is less than the size.
INSTANTIATE_TEST_SUITE_P(
    Cases, LaterWindow,
    testing::Values(
        FactsCase{"inside_the_file", WindowChoice::ByCost, kWindow, kSize, false, 'M'},
        FactsCase{"allocation_not_known", WindowChoice::ByCost, kWindow, -1, false, 'M'},
        FactsCase{"more_allocated_than_its_size", WindowChoice::ByCost, kWindow, kSize + 4096,
                  false, 'M'},
        // A fault would allocate the hole (tmpfs) or fail to (a full one).
        FactsCase{"a_file_with_holes", WindowChoice::ByCost, kWindow, kSize - 4096, false, 'R'},
        FactsCase{"all_holes", WindowChoice::ByCost, kWindow, 0, false, 'R'},
        FactsCase{"holes_but_forced_mapped", WindowChoice::AlwaysMapped, kWindow, kSize / 2, false,
                  'M'},
        // A read confirms the end or finds what was appended.
        FactsCase{"at_the_end", WindowChoice::ByCost, kSize, kSize, false, 'R'},
        FactsCase{"past_the_end_forced_mapped", WindowChoice::AlwaysMapped, kSize + 1, kSize, false,
                  'R'},
        FactsCase{"after_a_fault", WindowChoice::ByCost, kWindow, kSize, true, 'R'},
        FactsCase{"after_a_fault_forced_mapped", WindowChoice::AlwaysMapped, kWindow, kSize, true,
                  'R'},
        FactsCase{"forced_read", WindowChoice::AlwaysRead, kWindow, kSize, false, 'R'},
        FactsCase{"alternating", WindowChoice::Alternating, kWindow, kSize, false, 'R'}),
    test::caseName<FactsCase>);

// Each row: the faults each mapped window takes, in order (the last repeats),
// and the windows mapped (M) and read (R) as they come.
struct CostCase {
  const char* name;
  // Must hold at least one entry: the test indexes up to size() - 1, which wraps round for an
  // empty vector.
  std::vector<std::int64_t> faults;
  std::vector<std::pair<char, int>> moves;  // each letter that many times
};

void PrintTo(const CostCase& c, std::ostream* os) { *os << c.name; }

class ByCost : public testing::TestWithParam<CostCase> {};

TEST_P(ByCost, CostlyWindowsAreReadAndProbedAgainEachTimeLater) {
  const CostCase& c = GetParam();
  std::string want;
  for (auto [move, count] : c.moves) want.append(static_cast<std::size_t>(count), move);
  // Left at its defaults, so these rows also depend on the default choice and minimum size.
  WindowPolicy policy;
  std::string seen;
  std::size_t mapped = 0;
  // Starts above zero so that a policy using the absolute count shows up: a window of 48 faults
  // ends at 1048, yet must be charged 48.
  std::int64_t faults = 1000;  // the process's count so far
  for (std::size_t i = 0; i < want.size(); ++i) {
    WindowFacts facts;
    facts.start = 128 + static_cast<std::int64_t>(i) * kWindow;
    // Far longer than the longest row, 195 windows, so the end of the file never forces a read.
    facts.size = 1000 * kWindow;
    facts.allocated = facts.size;
    const WindowMove move = nextWindow(policy, facts);
    seen += letter(move);
    // A read window adds no faults and uses up no entry of the row.
    if (move != WindowMove::Map) continue;
    noteMapped(policy, faults);
    // The index counts mapped windows, not all windows, and stops at the last entry: with {64, 64,
    // 1, 1, 64} the sixth mapped window takes 64 again.
    faults += c.faults[std::min(mapped++, c.faults.size() - 1)];
    noteScanned(policy, faults, kWindow);
  }
  EXPECT_EQ(seen, want);
}

// A costly window is followed by 4 reads and a probe; each costly probe doubles the reads, up to
// 64. In the last row the probes cost 64, then 1, so windows 14, 15 and 16 are mapped; the third
// costs 64 and the wait is back to 4 reads, not 16. At 49 faults a 4 MiB window costs 12.25 a MiB,
// just over the limit.
INSTANTIATE_TEST_SUITE_P(Cases, ByCost,
                         testing::Values(
                             // 12 a MiB is the limit: 48 faults on 4 MiB.
                             CostCase{"cheap_throughout", {2}, {{'M', 20}}},
                             CostCase{"at_the_limit", {48}, {{'M', 20}}},
                             CostCase{"just_above_it", {49}, {{'M', 1}, {'R', 4}, {'M', 1}}},
                             CostCase{"costly_throughout",
                                      {64},
                                      {{'M', 1},
                                       {'R', 4},
                                       {'M', 1},
                                       {'R', 8},
                                       {'M', 1},
                                       {'R', 16},
                                       {'M', 1},
                                       {'R', 32},
                                       {'M', 1},
                                       {'R', 64},
                                       {'M', 1},
                                       {'R', 64},
                                       {'M', 1}}},
                             // A probe that pays maps on, and the probes start frequent again.
                             CostCase{"cheap_again_then_costly",
                                      {64, 64, 1, 1, 64},
                                      {{'M', 1},
                                       {'R', 4},
                                       {'M', 1},
                                       {'R', 8},
                                       {'M', 3},
                                       {'R', 4},
                                       {'M', 1},
                                       {'R', 8},
                                       {'M', 1}}}),
                         test::caseName<CostCase>);

}  // namespace
}  // namespace vem
