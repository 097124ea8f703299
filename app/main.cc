// vem: report on a PCX file's header and image data, and optionally write a
// copy whose header is normalised.
#include <cstdio>
#include <string>
#include <vector>

#include "app/convert_file.h"
#include "io/process.h"

namespace {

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
  int status = run(vem::commandLine(argc, argv));
  // Messages are buffered: a standard output that cannot take them is only
  // seen here, and a run whose report was lost has not succeeded.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fputs("vem: cannot write standard output\n", stderr);
    status = vem::kRunFailed;
  }
  return status;
}
