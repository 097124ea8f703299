// io/mapped_window.h on Windows: nothing is mapped, every input is read.
//
// A file mapped there cannot be cut short, so no fault would need catching;
// but the read path has not been measured against a mapping on Windows
// itself (only under wine, whose timings say nothing about NT's cache), and
// it stays until it has been.
#include "io/mapped_window.h"

namespace vem {

void unmapWindow(MappedWindow& window) {
  window.bytes = nullptr;
  window.base = nullptr;
  window.length = 0;
}

std::int64_t mappableSize(FileHandle) { return -1; }

MappableFile mappableFile(FileHandle) { return {}; }

bool mapWindow(FileHandle, std::int64_t, std::size_t, MappedWindow&) { return false; }

bool runOverWindow(const MappedWindow&, void (*body)(void*), void* context) {
  body(context);
  return true;
}

std::int64_t minorFaults() { return 0; }

bool isVanishedSource(int) { return false; }

int unreadableWindowError() { return 1; }

}  // namespace vem
