// paths read|chosen FILE: vem's report on FILE, in this process, with every
// window read (the read path alone) or each mapped or read by its cost, as
// vem chooses them. bench/run.sh sets the two side by side, so that what
// the choice gains or loses is shown apart from how the process starts.
#include <cstdio>
#include <cstring>

#include "app/convert_file.h"
#include "io/byte_stream.h"
#include "io/input.h"

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "read") != 0 && std::strcmp(argv[1], "chosen") != 0)) {
    std::fprintf(stderr, "usage: paths read|chosen FILE\n");
    return 2;
  }
  const vem::FileHandle file = vem::openInput(argv[2]);
  if (file == vem::kNoFile) {
    std::perror(argv[2]);
    return 1;
  }
  vem::InputStream in = vem::inputFromFile(file);
  vem::mapInput(in, nullptr);
  if (argv[1][0] == 'r') in.policy.choice = vem::WindowChoice::AlwaysRead;
  std::FILE* report = std::fopen("/dev/null", "w");
  const vem::PassResult r = vem::runPass(in, nullptr, report);
  vem::closeFile(file);
  // The statistics, so that the scan is not left out.
  std::printf("%lld %lld\n", static_cast<long long>(r.stats.pixelsCounted),
              static_cast<long long>(r.stats.dataBytes));
  return r.readFailed ? 1 : 0;
}
