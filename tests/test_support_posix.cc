// Running vem on POSIX systems: fork, the child's limits and signals, exec.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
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
    if (std::string(VEM_SEAM_LIBRARY).empty()) return;
    seam = folder + "/vem_seam.so";
    std::filesystem::copy_file(VEM_SEAM_LIBRARY, seam);
    if (::chmod(seam.c_str(), 0755) != 0) throw std::runtime_error("cannot open " + seam);
  }
  std::string seam;  // the preload seam, beside it
  ~BinaryCopy() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

const BinaryCopy& copyForOtherUsers() {
  static const BinaryCopy copy;
  return copy;
}

const std::string& binaryForOtherUsers() { return copyForOtherUsers().path; }

// The child's environment: the given one or the test's own, with the
// seam's variables where it has one.
std::vector<std::string> childEnvironment(const RunOptions& options, bool otherUser) {
  std::vector<std::string> env;
  if (options.environment) {
    env = *options.environment;
  } else {
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  }
  if (options.seam == nullptr) return env;
  std::erase_if(env, [](const std::string& e) {
    return e.starts_with("LD_PRELOAD=") || e.starts_with("VEM_TEST_SEAM");
  });
  const std::string library = otherUser ? copyForOtherUsers().seam : VEM_SEAM_LIBRARY;
  env.push_back("LD_PRELOAD=" + library);
  env.push_back("VEM_TEST_SEAM=" + options.seam->rules());
  env.push_back("VEM_TEST_SEAM_LOG=" + options.seam->logPath());
  env.push_back("VEM_TEST_SEAM_NOTIFY=" + options.seam->notifyPath());
  return env;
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

bool holdOnePage(int fd) {
#ifdef F_SETPIPE_SZ
  return ::fcntl(fd, F_SETPIPE_SZ, 4096) >= 0;
#else
  (void)fd;
  return false;
#endif
}

FifoFeed::FifoFeed(const std::string& fifo, Bytes bytes) : bytes_(std::move(bytes)) {
  // Not inherited by another run the test starts meanwhile.
  fd_ = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ready_ = fd_ >= 0 && holdOnePage(fd_);
}

bool FifoFeed::upTo(std::size_t end) {
  while (fd_ >= 0 && at_ < end) {
    const ssize_t put = ::write(fd_, bytes_.data() + at_, end - at_);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    at_ += static_cast<std::size_t>(put);
  }
  return fd_ >= 0 && at_ == end;
}

void FifoFeed::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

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
  signals.push_back({SIGRTMIN, "SIGRTMIN"});
  signals.push_back({SIGRTMIN + 1, "SIGRTMIN+1"});
  // The last one too, but not under qemu-user, which has no host signals to
  // give the guest's last ones. (Read from the macro: the cases are made
  // before other files' globals are.)
  if (std::vector<std::string>{VEM_EMULATOR}.empty()) signals.push_back({SIGRTMAX, "SIGRTMAX"});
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
  const bool otherUser = options.uid >= 0 || options.gid >= 0;
  const bool ownEnvironment = options.environment || options.seam != nullptr;
  std::vector<std::string> envCopies = ownEnvironment ? childEnvironment(options, otherUser)
                                                      : std::vector<std::string>{};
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
    ::dup2(options.stdoutFd >= 0 ? options.stdoutFd : stdoutFd >= 0 ? stdoutFd : outPipe[1], 1);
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
    if (ownEnvironment) {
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

Seam::Seam() {
  // Its log and FIFOs are made, written and opened by the user vem runs as.
  if (::chmod(dir_.path().c_str(), 0777) != 0)
    throw std::runtime_error("cannot open " + dir_.path());
  // Read here from the start, so that the library can always tell a hold.
  if (::mkfifo(notifyPath().c_str(), 0666) != 0 || ::chmod(notifyPath().c_str(), 0666) != 0)
    throw std::runtime_error("cannot make " + notifyPath());
  // Read and write: a writer of its own, so that the library's writers
  // coming and going never end it.
  notify_ = ::open(notifyPath().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (notify_ < 0) throw std::runtime_error("cannot open " + notifyPath());
}

Seam::~Seam() {
  for (std::size_t k = 0; k < rules_.size(); ++k) release(static_cast<int>(k));
  // A hold that was never reached: opened and closed, so that a run still
  // on its way to it does not wait there.
  for (const Rule& r : rules_) {
    if (r.fifo.empty()) continue;
    int f = ::open(r.fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (f >= 0) ::close(f);
  }
  ::close(notify_);
}

std::optional<std::string> Seam::unavailable() {
  if (!kEmulator.empty()) return "the seam is a host library; vem runs under an emulator here";
  if (std::string(VEM_SEAM_LIBRARY).empty()) return "no preload seam on this system";
  return std::nullopt;
}

namespace {

std::string matchText(const SeamMatch& match) {
  std::string text;
  if (!match.leaf.empty()) text += " leaf=" + match.leaf;
  if (match.flags != 0) text += " flags=" + std::to_string(match.flags);
  return text;
}

}  // namespace

int Seam::fail(const std::string& function, int nth, int error, const SeamMatch& match) {
  rules_.push_back({"fail " + function + " " + std::to_string(nth) + " " + std::to_string(error) +
                        matchText(match),
                    "", -1});
  return static_cast<int>(rules_.size()) - 1;
}

int Seam::failEvery(const std::string& function, int error, const SeamMatch& match) {
  rules_.push_back({"fail " + function + " * " + std::to_string(error) + matchText(match), "", -1});
  return static_cast<int>(rules_.size()) - 1;
}

int Seam::hold(const std::string& function, int nth, const SeamMatch& match) {
  const std::string fifo = dir_.file("hold" + std::to_string(rules_.size()));
  if (::mkfifo(fifo.c_str(), 0666) != 0 || ::chmod(fifo.c_str(), 0666) != 0)
    throw std::runtime_error("cannot make " + fifo);
  rules_.push_back({"hold " + function + " " + std::to_string(nth) + " " + fifo + matchText(match),
                    fifo, -1});
  return static_cast<int>(rules_.size()) - 1;
}

std::string Seam::rules() const {
  std::string all;
  for (const Rule& r : rules_) all += r.text + ";";
  return all;
}

std::string Seam::logPath() const { return dir_.file("log"); }

std::string Seam::notifyPath() const { return dir_.file("notify"); }

namespace {

std::string logOf(const Seam& seam) {
  const Bytes log = readFile(seam.logPath()).value_or(Bytes{});
  return std::string(log.begin(), log.end());
}

}  // namespace

std::optional<std::string> Seam::notLoaded() const {
  if (logOf(*this).starts_with("loaded ")) return std::nullopt;
  return "the preload seam did not load into vem (a static binary, or no preloading here)";
}

bool Seam::fired(int rule) const {
  return logOf(*this).find("fired " + std::to_string(rule) + "\n") != std::string::npos;
}

std::vector<int> Seam::unfired() const {
  std::vector<int> left;
  for (std::size_t k = 0; k < rules_.size(); ++k)
    if (!fired(static_cast<int>(k))) left.push_back(static_cast<int>(k));
  return left;
}

bool Seam::waitHeld(int rule, const Child& child) {
  Rule& r = rules_.at(static_cast<std::size_t>(rule));
  const std::string held = "held " + std::to_string(rule) + "\n";
  // Woken by the library's word that it holds, or by the run's end: no
  // deadline, however slow the machine.
#ifdef SYS_pidfd_open
  const int ended = static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0));
#else
  const int ended = -1;  // the seam is Linux's alone
#endif
  if (ended < 0) throw std::runtime_error("cannot watch the run (pidfd_open)");
  bool holding = false;
  while (!holding) {
    pollfd watched[2] = {{notify_, POLLIN, 0}, {ended, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char buffer[256];
    const ssize_t n = ::read(notify_, buffer, sizeof buffer);
    if (n > 0) notified_.append(buffer, static_cast<std::size_t>(n));
    if (const std::size_t at = notified_.find(held); at != std::string::npos) {
      notified_.erase(at, held.size());  // the next run held by it tells again
      holding = true;
    }
    if (!holding && n <= 0 && (watched[1].revents & POLLIN) != 0) break;  // ended first
  }
  ::close(ended);
  if (!holding) return false;
  // Opened once the library opens its end for reading, as it does next.
  r.writer = ::open(r.fifo.c_str(), O_WRONLY | O_CLOEXEC);
  return r.writer >= 0;
}

void Seam::release(int rule) {
  Rule& r = rules_.at(static_cast<std::size_t>(rule));
  if (r.writer < 0) return;
  // The library waits for the FIFO's end; nothing is written, which would
  // raise SIGPIPE here if the run has ended meanwhile.
  ::close(r.writer);
  r.writer = -1;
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
