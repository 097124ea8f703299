// floor map|read FILE: the least a program that looks at every byte of FILE
// can take, as vem's two ways of reaching the bytes do it, to set beside
// vem and cat in bench/run.sh.
//
//   map   every byte through read-only mapped windows of 4 MiB, each ending
//         on a multiple of 4 MiB in the file, as vem's windows do;
//   read  blocks of vem's read size into one buffer aligned as vem's is,
//         every byte of each looked at.
//
// "Looked at" is an exclusive or of every 8 bytes into one word, which the
// compiler turns into vector loads, the cheapest whole pass over the bytes;
// the word is printed so that the pass is not left out.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "io/byte_stream.h"

namespace {

std::uint64_t fold(const unsigned char* p, std::size_t n) {
  std::uint64_t acc[8] = {};
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    for (int k = 0; k < 8; ++k) {
      std::uint64_t w;
      std::memcpy(&w, p + i + 8 * k, 8);
      acc[k] ^= w;
    }
  }
  std::uint64_t r = 0;
  for (std::uint64_t a : acc) r ^= a;
  for (; i < n; ++i) r ^= p[i];
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "map") != 0 && std::strcmp(argv[1], "read") != 0)) {
    std::fprintf(stderr, "usage: floor map|read FILE\n");
    return 2;
  }
  const int fd = ::open(argv[2], O_RDONLY);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    std::perror(argv[2]);
    return 1;
  }
  std::uint64_t r = 0;
  if (argv[1][0] == 'm') {
    constexpr off_t kWindow = 4 << 20;
    for (off_t at = 0; at < st.st_size;) {
      const auto length =
          static_cast<std::size_t>(std::min<off_t>(st.st_size - at, kWindow - at % kWindow));
      void* p = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, at);
      if (p == MAP_FAILED) {
        std::perror("mmap");
        return 1;
      }
      r ^= fold(static_cast<const unsigned char*>(p), length);
      ::munmap(p, length);
      at += static_cast<off_t>(length);
    }
  } else {
    constexpr std::size_t kBlock = vem::kStreamBufferSize;
    constexpr std::align_val_t kAlign{vem::kReadAlignment};
    auto* buffer = static_cast<unsigned char*>(::operator new(kBlock, kAlign));
    for (;;) {
      const ssize_t got = ::read(fd, buffer, kBlock);
      if (got < 0) {
        std::perror("read");
        return 1;
      }
      if (got == 0) break;
      r ^= fold(buffer, static_cast<std::size_t>(got));
    }
    ::operator delete(buffer, kAlign);
  }
  std::printf("%016llx\n", static_cast<unsigned long long>(r));
  return 0;
}
