// The spellings of io/spelling.h on Windows, whose file systems give one file
// one index whatever the spelling of its name.
#include "io/spelling.h"

namespace vem {

bool oneFileTwoSpellings(FileHandle, FileHandle) { return false; }

}  // namespace vem
