/*
 * Answers, window by window, whether to map or read, from state kept in the caller's WindowPolicy.
 * The first nextWindow call may settle the whole file with ReadAll. By cost, noteMapped before a
 * scan and noteScanned after it measure the faults, and the result steers the next answer.
 */
#include "io/window_policy.h"

#include <algorithm>

namespace vem {

namespace {

WindowMove counted(WindowPolicy& policy, WindowMove move) {
  ++(move == WindowMove::Map ? policy.mapped : policy.read);
  return move;
}

// A probe sets mapping before its cost is known, so windows stay mapped until noteScanned clears
// it.
WindowMove byCost(WindowPolicy& policy) {
  if (policy.mapping) return WindowMove::Map;
  if (policy.readWindowsLeft > 0) {
    --policy.readWindowsLeft;
    return WindowMove::Read;
  }
  policy.mapping = true;  // a probe
  return WindowMove::Map;
}

}  // namespace

WindowMove nextWindow(WindowPolicy& policy, const WindowFacts& facts) {
  if (!policy.started) {
    policy.started = true;
    if (facts.size < 0 || facts.size < policy.minimumSize || !facts.outputMappable)
      return WindowMove::ReadAll;
  }
  if (policy.faulted || facts.size <= facts.start) return counted(policy, WindowMove::Read);
  switch (policy.choice) {
    case WindowChoice::AlwaysMapped: return counted(policy, WindowMove::Map);
    case WindowChoice::AlwaysRead: return counted(policy, WindowMove::Read);
    case WindowChoice::Alternating:
      return counted(policy,
                     (policy.mapped + policy.read) % 2 == 0 ? WindowMove::Map : WindowMove::Read);
    case WindowChoice::ByCost: break;
  }
  if (facts.allocated >= 0 && facts.allocated < facts.size)
    return counted(policy, WindowMove::Read);
  return counted(policy, byCost(policy));
}

void noteMapped(WindowPolicy& policy, std::int64_t faults) { policy.faultsAtMap = faults; }

void noteScanned(WindowPolicy& policy, std::int64_t faults, std::int64_t bytes) {
  if (policy.choice != WindowChoice::ByCost) return;
  // Cross-multiplied, so nothing is rounded: a 4 MiB window may take 12 x 4 = 48 faults, and a
  // 49th stops the mapping.
  if ((faults - policy.faultsAtMap) * (std::int64_t{1} << 20) <= kMaxFaultsPerMiB * bytes) {
    policy.probeAfter = kFirstProbe;
    return;
  }
  policy.mapping = false;
  policy.readWindowsLeft = policy.probeAfter;
  // Failures in a row wait 4, 8, 16, 32, then 64 windows.
  policy.probeAfter = std::min(policy.probeAfter * 2, kLastProbe);
}

void noteFaulted(WindowPolicy& policy) { policy.faulted = true; }

}  // namespace vem
