// Running vem on POSIX systems: fork, the child's limits and signals, exec.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

namespace vem::test {

namespace {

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
    std::size_t end = std::min(dirs.find(':', start), dirs.size());
    std::string candidate = (end > start ? dirs.substr(start, end - start) : ".") + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  throw std::runtime_error(program + " not found in PATH");
}

// Another user may not reach the build folder (a checkout under a folder only
// its owner enters): vem runs as that user from a copy in a folder anyone may
// enter, made once, beside the tests' scratch folders, and removed at exit.
struct BinaryCopy {
  std::string folder;
  std::string path;
  BinaryCopy() {
    std::string pattern = utf8Of(std::filesystem::temp_directory_path() / "vem-bin-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make " + pattern);
    folder = pattern;
    path = folder + "/vem";
    std::filesystem::copy_file(VEM_BINARY, path);
    if (::chmod(folder.c_str(), 0755) != 0 || ::chmod(path.c_str(), 0755) != 0)
      throw std::runtime_error("cannot open " + folder + " to other users");
  }
  ~BinaryCopy() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

const std::string& binaryForOtherUsers() {
  static const BinaryCopy copy;
  return copy.path;
}

// Whether the user can enter folder and run vem's copy, found out as that user.
bool reaches(int uid, int gid, const std::string& folder) {
  const std::string& binary = binaryForOtherUsers();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(gid)) != 0 ||
        ::setuid(static_cast<uid_t>(uid)) != 0)
      ::_exit(2);
    ::_exit(::access(folder.c_str(), X_OK) == 0 && ::access(binary.c_str(), X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::optional<std::string> cannotRunAs(int uid, int gid, const std::string& folder) {
  if (::geteuid() != 0) return "needs root to run vem as another user";
  if (!reaches(uid, gid, folder))
    return "user " + std::to_string(uid) + " cannot enter " + folder +
           " (the scratch folders are made under TMPDIR; set it to a folder every user may enter)";
  return std::nullopt;
}

bool systemFile(const std::string& path) { return exists(path); }

bool emulated() { return !kEmulator.empty(); }

std::vector<EndingSignal> endingSignals() {
  std::vector<EndingSignal> signals{
      {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGTERM, "SIGTERM"},
      {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"}, {SIGALRM, "SIGALRM"}, {SIGVTALRM, "SIGVTALRM"},
      {SIGPROF, "SIGPROF"}, {SIGXCPU, "SIGXCPU"}, {SIGABRT, "SIGABRT"}, {SIGSYS, "SIGSYS"},
  };
#ifdef SIGPOLL
  signals.push_back({SIGPOLL, "SIGPOLL"});
#endif
#ifdef SIGPWR
  signals.push_back({SIGPWR, "SIGPWR"});
#endif
#ifdef SIGRTMIN
  // Not the last ones: qemu-user has no host signals to give the guest's.
  signals.push_back({SIGRTMIN, "SIGRTMIN"});
  signals.push_back({SIGRTMIN + 1, "SIGRTMIN+1"});
#endif
  return signals;
}

Child spawnVem(const std::vector<std::string>& args, const RunOptions& options) {
  int outPipe[2];
  int errPipe[2];
  if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0) throw std::runtime_error("pipe failed");
  // Everything the child needs is made before fork: it only calls
  // async-signal-safe functions after. The emulator, if any, is started
  // directly, not through a shell, which would add to the environment.
  std::vector<std::string> copies = kEmulator;
  copies.push_back(options.uid >= 0 || options.gid >= 0 ? binaryForOtherUsers() : VEM_BINARY);
  copies.insert(copies.end(), args.begin(), args.end());
  const std::string program = inPath(copies.front());
  std::vector<char*> argv;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envCopies = options.environment.value_or(std::vector<std::string>{});
  std::vector<char*> envp;
  for (std::string& e : envCopies) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::vector<gid_t> groups(options.groups.begin(), options.groups.end());
  int stdoutFd = -1;
  if (!options.stdoutPath.empty()) {
    stdoutFd = ::open(options.stdoutPath.c_str(), O_WRONLY | O_CLOEXEC);
    if (stdoutFd < 0) throw std::runtime_error("cannot open " + options.stdoutPath);
  }
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::dup2(stdoutFd >= 0 ? stdoutFd : outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    // A signal that dumps core (SIGQUIT) leaves no core file in the folder.
    rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    if (options.addressSpaceLimit >= 0) {
      rlimit limit{static_cast<rlim_t>(options.addressSpaceLimit),
                   static_cast<rlim_t>(options.addressSpaceLimit)};
      ::setrlimit(RLIMIT_AS, &limit);
    }
    if (options.fileSizeLimit >= 0) {
      rlimit limit{static_cast<rlim_t>(options.fileSizeLimit),
                   static_cast<rlim_t>(options.fileSizeLimit)};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    for (int sig : options.ignoredSignals) ::signal(sig, SIG_IGN);
    if (options.gid >= 0 && (::setgroups(groups.size(), groups.data()) != 0 ||
                             ::setgid(static_cast<gid_t>(options.gid)) != 0))
      ::_exit(126);
    if (options.uid >= 0 && ::setuid(static_cast<uid_t>(options.uid)) != 0) ::_exit(126);
    for (int standard : options.closed) ::close(standard);
    if (options.environment) {
      ::execve(program.c_str(), argv.data(), envp.data());
    } else {
      ::execv(program.c_str(), argv.data());
    }
    ::_exit(127);
  }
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
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) r.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  child = Child{};
  return r;
}

}  // namespace vem::test
