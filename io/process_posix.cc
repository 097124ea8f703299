// io/process.h on POSIX systems: Linux, macOS, the BSDs.
#include "io/process.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vem {

// A terminal shows UTF-8 as its locale says; vem changes nothing there.
void showUtf8OnConsole() {}

std::vector<std::string> commandLine(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void openClosedStandardFiles() {
  // As gnulib's stdopen: opened the other way round from the stream's use,
  // so that using one still fails as on a closed descriptor; the root
  // folder, which neither reads nor writes, where a chroot has no /dev.
  for (int standard = STDIN_FILENO; standard <= STDERR_FILENO; ++standard) {
    if (::fcntl(standard, F_GETFD) >= 0 || errno != EBADF) continue;
    int opened = ::open("/dev/null", standard == STDIN_FILENO ? O_WRONLY : O_RDONLY);
    if (opened < 0) opened = ::open("/", O_RDONLY | O_DIRECTORY);
    if (opened >= 0 && opened != standard) ::close(opened);  // another took it: nothing to keep
  }
}

FileInfo infoOfStandardOutput() { return infoOfFile(STDOUT_FILENO); }

FileHandle standardOutputFile() { return STDOUT_FILENO; }

bool standardOutputIsSink() {
  struct stat st {};
  return ::fstat(STDOUT_FILENO, &st) == 0 && S_ISCHR(st.st_mode) && ::isatty(STDOUT_FILENO) == 0;
}

}  // namespace vem
