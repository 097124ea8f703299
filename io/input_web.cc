// io/input.h in a browser: the File's size is known, so the bytes after the
// image data are measured rather than read, as a regular file's are.
#include <emscripten.h>

#include "io/input.h"

EM_JS(double, bytesLeftOnPage, (), { return Module["vemBytesLeft"](); });

namespace vem {

std::int64_t bytesLeft(FileHandle) { return static_cast<std::int64_t>(bytesLeftOnPage()); }

// Nothing is mapped on the page, so no window ever needs the offset moved.
bool seekInput(FileHandle, std::int64_t) { return false; }

}  // namespace vem
