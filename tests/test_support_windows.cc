// Running vem on Windows: CreateProcessW with pipes for its standard output
// and error. A test binary run under wine starts vem.exe directly, as wine
// runs Windows programs that Windows programs start.
#include <windows.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <io.h>
#include <stdexcept>

#include "io/file_windows.h"
#include "test_support.h"

namespace vem::test {

namespace {

using windows::toWide;

// One argument as CommandLineToArgvW and the C library read it back: quoted
// when empty or holding a blank or a quote, backslashes doubled before a quote.
std::wstring quoted(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring q = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    q.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    q += c;
  }
  q.append(backslashes * 2, L'\\');
  return q + L"\"";
}

// A pipe whose writing end the child inherits; the reading end stays here.
void makePipe(HANDLE& reading, HANDLE& writing) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  if (!::CreatePipe(&reading, &writing, &inherit, 0) ||
      !::SetHandleInformation(reading, HANDLE_FLAG_INHERIT, 0)) {
    throw std::runtime_error("CreatePipe failed");
  }
}

HANDLE openInherited(const std::string& path, DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE file = ::CreateFileW(toWide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path);
  return file;
}

std::string drain(int fd) {
  std::string s;
  char buf[4096];
  for (int n; (n = ::_read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
  ::_close(fd);
  return s;
}

// vem's lines end in CR LF here, as a console program's do; the tests
// compare what the lines say, and the Windows tests the line ends themselves.
std::string lineEndsAside(const std::string& text) {
  std::string s;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) s += text[i];
  return s;
}

}  // namespace

bool systemFile(const std::string&) { return false; }

Child spawnVem(const std::vector<std::string>& args, const RunOptions& options) {
  if (options.fileSizeLimit >= 0 || options.uid >= 0 || options.gid >= 0) {
    throw std::runtime_error("no file-size limits or users to switch to on Windows");
  }
  // Ctrl-C is the one interrupt a child can start with ignored: a new process
  // group has it off, and that is inherited as an ignored signal is.
  DWORD flags = 0;
  for (int sig : options.ignoredSignals) {
    if (sig != SIGINT) throw std::runtime_error("only Ctrl-C (SIGINT) can be ignored on Windows");
    flags |= CREATE_NEW_PROCESS_GROUP;
  }

  const std::wstring program = std::filesystem::absolute(VEM_BINARY).wstring();
  std::wstring commandLine = L"\"" + program + L"\"";
  for (const std::string& a : args) commandLine += L" " + quoted(toWide(a));
  std::wstring environment;
  if (options.environment) {
    flags |= CREATE_UNICODE_ENVIRONMENT;
    for (const std::string& e : *options.environment) environment += toWide(e) + L'\0';
    environment += L'\0';
    if (options.environment->empty()) environment += L'\0';
  }
  const std::wstring cwd = toWide(options.cwd);

  HANDLE outRead, outWrite, errRead, errWrite;
  makePipe(outRead, outWrite);
  makePipe(errRead, errWrite);
  HANDLE input = openInherited("NUL", GENERIC_READ);
  HANDLE output = options.stdoutPath.empty() ? outWrite
                                             : openInherited(options.stdoutPath, GENERIC_WRITE);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = errWrite;
  PROCESS_INFORMATION started{};
  // Under wine a start can fail for no reason of the test's when many
  // tests start processes at once: one start at a time, in every test
  // process, under a lock they share.
  static const HANDLE starting = ::CreateMutexW(nullptr, FALSE, L"vem-tests-starting");
  if (starting != nullptr) ::WaitForSingleObject(starting, INFINITE);
  const BOOL ok = ::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                   flags, options.environment ? environment.data() : nullptr,
                                   cwd.empty() ? nullptr : cwd.c_str(), &startup, &started);
  const DWORD why = ok ? 0 : ::GetLastError();
  if (starting != nullptr) ::ReleaseMutex(starting);
  // The child holds its own copies now; the reading ends see its end only
  // once these are closed.
  ::CloseHandle(input);
  if (output != outWrite) ::CloseHandle(output);
  ::CloseHandle(outWrite);
  ::CloseHandle(errWrite);
  if (!ok) {
    ::CloseHandle(outRead);
    ::CloseHandle(errRead);
    throw std::runtime_error("CreateProcessW failed: error " + std::to_string(why));
  }
  ::CloseHandle(started.hThread);
  Child child;
  child.pid = static_cast<int>(started.dwProcessId);
  child.outFd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(outRead), _O_RDONLY | _O_BINARY);
  child.errFd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(errRead), _O_RDONLY | _O_BINARY);
  child.process = reinterpret_cast<std::intptr_t>(started.hProcess);
  return child;
}

RunResult waitVem(Child& child) {
  RunResult r;
  r.out = lineEndsAside(drain(child.outFd));
  r.err = lineEndsAside(drain(child.errFd));
  HANDLE process = reinterpret_cast<HANDLE>(child.process);
  ::WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(process, &code);
  ::CloseHandle(process);
  r.exitStatus = static_cast<int>(code);
  child = Child{};
  return r;
}

}  // namespace vem::test
