// Running vem on POSIX systems: fork, the child's limits and signals, exec.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <stdexcept>
#include <sys/resource.h>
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

}  // namespace

bool systemFile(const std::string& path) { return exists(path); }

Child spawnVem(const std::vector<std::string>& args, const RunOptions& options) {
  int outPipe[2];
  int errPipe[2];
  if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0) throw std::runtime_error("pipe failed");
  // Everything the child needs is made before fork: it only calls
  // async-signal-safe functions after.
  std::string program = VEM_BINARY;
  std::vector<std::string> copies = args;
  std::vector<char*> argv{program.data()};
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envCopies = options.environment.value_or(std::vector<std::string>{});
  std::vector<char*> envp;
  for (std::string& e : envCopies) envp.push_back(e.data());
  envp.push_back(nullptr);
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
    if (options.fileSizeLimit >= 0) {
      rlimit limit{static_cast<rlim_t>(options.fileSizeLimit),
                   static_cast<rlim_t>(options.fileSizeLimit)};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    for (int sig : options.ignoredSignals) ::signal(sig, SIG_IGN);
    if (options.gid >= 0 && (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(options.gid)) != 0))
      ::_exit(126);
    if (options.uid >= 0 && ::setuid(static_cast<uid_t>(options.uid)) != 0) ::_exit(126);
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
