// vem: report on a PCX file's header and image data, and optionally write a
// copy whose header is normalised.
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "app/convert_file.h"
#include "app/output_file.h"
#include "io/process.h"

namespace {

// A failed allocation ends the run as a failed one, with the output left as
// an interruption leaves it: never an abort (the memory that throwing
// std::bad_alloc needs may not be there either).
[[noreturn]] void outOfMemory() {
  vem::abandonGuardedOutput();
  std::fputs("vem: out of memory\n", stderr);
  std::_Exit(vem::kRunFailed);
}

int run(const std::vector<std::string>& args) {
  if (args.size() < 2 || args.size() > 3) {
    std::fputs("Usage ; vem  InputFile  [OutpufFile]\n", stdout);
    return vem::kRunFailed;
  }
  const std::string& inputPath = args[1];
  const std::string outputPath = args.size() == 3 ? args[2] : "";
  if (inputPath == outputPath) {
    std::fputs(vem::kSameFileMessage, stdout);
    return vem::kRunFailed;
  }
  return vem::convertFile(inputPath, outputPath);
}

}  // namespace

int main(int argc, char** argv) {
  vem::openClosedStandardFiles();
  std::set_new_handler(outOfMemory);
  vem::showUtf8OnConsole();
  int status = run(vem::commandLine(argc, argv));
  // Messages are buffered: a standard output that cannot take them is only
  // seen here, and a run whose report was lost has not succeeded.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fputs("vem: cannot write standard output\n", stderr);
    status = vem::kRunFailed;
  }
  return status;
}
