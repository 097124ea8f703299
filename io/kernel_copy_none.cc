// copyInKernel where the system has no call for it: the caller reads and
// writes everything.
#include "io/kernel_copy.h"

namespace vem {

std::int64_t copyInKernel(FileHandle, FileHandle) { return 0; }

}  // namespace vem
