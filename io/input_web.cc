// io/input.h in a browser: the File's size is known, so the bytes after the
// image data are measured rather than read, as a regular file's are.
#include <emscripten.h>

#include "io/input.h"

EM_JS(double, bytesLeftOnPage, (), { return Module["vemBytesLeft"](); });

namespace vem {

std::int64_t bytesLeft(FileHandle) { return static_cast<std::int64_t>(bytesLeftOnPage()); }

std::int64_t copyInKernel(FileHandle, FileHandle) { return 0; }

}  // namespace vem
