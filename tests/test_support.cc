/*
 * Builds input bytes, keeps files in throwaway folders and runs the real binary as a child
 * process. A run goes through spawnVem, which forks with the child's output tied to pipes, then
 * waitVem, which reads the pipes to their end, reaps the child and clears the Child. Between the
 * two, the Child holds the process id and the open reading ends, so each spawn needs one wait.
 */
#include "test_support.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vem::test {

// Stores the low byte first and keeps only 16 bits: 320 (0x140) becomes 0x40, 0x01, and -1 becomes
// 0xFF, 0xFF. at() throws if a byte would lie outside the vector.
void setLe16(Bytes& bytes, std::size_t at, int value) {
  auto u = static_cast<std::uint16_t>(value);
  bytes.at(at) = static_cast<std::uint8_t>(u & 0xFF);
  bytes.at(at + 1) = static_cast<std::uint8_t>(u >> 8);
}

Bytes makeHeader(int xMin, int yMin, int xMax, int yMax, int hRes, int vRes) {
  Bytes h(128, 0);
  h[0] = 10;  // ZSoft
  h[1] = 5;   // version 3.0
  h[2] = 1;   // run-length encoded
  h[3] = 8;   // bits per pixel
  setLe16(h, 4, xMin);
  setLe16(h, 6, yMin);
  setLe16(h, 8, xMax);
  setLe16(h, 10, yMax);
  setLe16(h, 12, hRes);
  setLe16(h, 14, vRes);
  for (std::size_t i = 16; i < 64; ++i) h[i] = static_cast<std::uint8_t>(i * 7);
  h[65] = 1;  // planes
  // One byte per pixel, with both edges of the window counted: 0 to 319 gives 320.
  setLe16(h, 66, xMax - xMin + 1);
  setLe16(h, 68, 1);
  for (std::size_t i = 70; i < 128; ++i) h[i] = static_cast<std::uint8_t>(0xA0 + i);
  return h;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

Bytes repeat(std::uint8_t byte, std::size_t count) { return Bytes(count, byte); }

std::string printed(const std::function<void(std::FILE*)>& body) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* f = ::open_memstream(&text, &size);
  if (f == nullptr) throw std::runtime_error("open_memstream failed");
  body(f);
  // text and size are up to date only after a flush or close, so the stream is closed before they
  // are read. The buffer then belongs to this function, which frees it.
  std::fclose(f);
  std::string s(text, size);
  std::free(text);
  return s;
}

ScratchDir::ScratchDir() {
  std::string base = std::filesystem::temp_directory_path().string() + "/vem-test-XXXXXX";
  // mkdtemp replaces the X's in base itself, so base names the new folder afterwards.
  if (::mkdtemp(base.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = base;
}

ScratchDir::~ScratchDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::optional<Bytes> readFile(const std::string& path, std::size_t limit) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  Bytes bytes;
  for (std::istreambuf_iterator<char> it(f), end; it != end && bytes.size() < limit; ++it)
    bytes.push_back(static_cast<std::uint8_t>(*it));
  return bytes;
}

std::vector<std::string> samplePaths() {
  std::vector<std::string> paths;
  for (const auto& e : std::filesystem::directory_iterator(VEM_SAMPLES_DIR))
    if (e.path().extension() == ".pcx") paths.push_back(e.path().string());
  std::sort(paths.begin(), paths.end());
  return paths;
}

bool exists(const std::string& path) {
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

namespace {

// Reads until every writing end of the pipe is closed, then closes fd. An error other than EINTR
// also ends it, keeping what came so far.
std::string drain(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return s;
}

// The command that runs the target's programs in a cross build (qemu-user),
// empty for a native one.
const std::vector<std::string> kEmulator{VEM_EMULATOR};

// program as execve needs it: as it is if it holds a slash, else the first
// match in PATH.
std::string inPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    // An empty entry means the current folder: in "/bin::/usr/bin" the second pass has start = end
    // = 5 and tries "./" plus program. At the last entry find gives npos, min clamps it to the
    // length, and the next start ends the loop.
    std::size_t end = std::min(dirs.find(':', start), dirs.size());
    std::string candidate = (end > start ? dirs.substr(start, end - start) : ".") + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  throw std::runtime_error(program + " not found in PATH");
}

}  // namespace

Child spawnVem(const std::vector<std::string>& args, const RunOptions& options) {
  int outPipe[2];
  int errPipe[2];
  if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0) throw std::runtime_error("pipe failed");
  // Everything the child needs is made before fork: it only calls
  // async-signal-safe functions after. The emulator, if any, is started
  // directly, not through a shell, which would add to the environment.
  std::vector<std::string> copies = kEmulator;
  copies.push_back(VEM_BINARY);
  copies.insert(copies.end(), args.begin(), args.end());
  const std::string program = inPath(copies.front());
  std::vector<char*> argv;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envCopies = options.environment.value_or(std::vector<std::string>{});
  std::vector<char*> envp;
  for (std::string& e : envCopies) envp.push_back(e.data());
  envp.push_back(nullptr);
  int stdoutFd = -1;
  if (!options.stdoutPath.empty()) {
    // Opened before the fork, so a relative path is taken from the test's folder, not from cwd.
    // The dup2 copy does not inherit close-on-exec and so survives into vem.
    stdoutFd = ::open(options.stdoutPath.c_str(), O_WRONLY | O_CLOEXEC);
    if (stdoutFd < 0) throw std::runtime_error("cannot open " + options.stdoutPath);
  }
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // _exit skips the exit handlers and unflushed stdio buffers copied from the test, which would
    // otherwise run or be written twice.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::dup2(stdoutFd >= 0 ? stdoutFd : outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    if (options.fileSizeLimit >= 0) {
      rlimit limit{static_cast<rlim_t>(options.fileSizeLimit),
                   static_cast<rlim_t>(options.fileSizeLimit)};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    for (int sig : options.ignoredSignals) ::signal(sig, SIG_IGN);
    if (options.environment) {
      ::execve(program.c_str(), argv.data(), envp.data());
    } else {
      ::execv(program.c_str(), argv.data());
    }
    ::_exit(127);
  }
  // If the parent kept its copies of the writing ends, drain would never see the end of the
  // output.
  if (stdoutFd >= 0) ::close(stdoutFd);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  return Child{pid, outPipe[0], errPipe[0]};
}

RunResult waitVem(Child& child) {
  RunResult r;
  r.out = drain(child.outFd);
  r.err = drain(child.errFd);
  int status = 0;
  // Reaped only after the reads, since a child blocked on a full pipe would never end.
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) r.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  child = Child{};
  return r;
}

RunResult runVem(const std::vector<std::string>& args, const RunOptions& options) {
  Child child = spawnVem(args, options);
  return waitVem(child);
}

}  // namespace vem::test
