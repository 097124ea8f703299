// io/output_system.h on Linux: O_PATH references and /proc/self/fd, O_TMPFILE
// new files, inode flags, extended attributes (the POSIX ACL among them).
#include "io/output_system.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace vem::posix {

namespace {

constexpr const char* kAccessAcl = "system.posix_acl_access";

}  // namespace

int openReference(const char* path) { return ::open(path, O_PATH | O_CLOEXEC); }

std::string nameOfReference(int reference) {
  return "/proc/self/fd/" + std::to_string(reference);
}

bool recordedPath(int reference, std::string& path) {
  // Sized by trying: /proc reports the link's size as 64 whatever it holds.
  const std::string link = nameOfReference(reference);
  std::vector<char> buffer(PATH_MAX + 1);
  ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n <= 0 || static_cast<std::size_t>(n) == buffer.size()) return false;
  path.assign(buffer.data(), static_cast<std::size_t>(n));
  return path[0] == '/';
}

int openFolderForLookup(const char* path) {
  return ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

int openUnnamed(int folder, mode_t mode) {
  // Kernels before O_TMPFILE take it as O_DIRECTORY (EISDIR); some file
  // systems refuse it (EOPNOTSUPP).
  return ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
}

bool linkUnnamed(int file, int folder, const char* name) {
  // AT_EMPTY_PATH needs CAP_DAC_READ_SEARCH; the /proc name does not.
  if (::linkat(file, "", folder, name, AT_EMPTY_PATH) == 0) return true;
  if (errno != ENOENT && errno != EPERM) return false;
  const std::string link = nameOfReference(file);
  return ::linkat(AT_FDCWD, link.c_str(), folder, name, AT_SYMLINK_FOLLOW) == 0;
}

bool appendOnly(int folder) {
  // O_PATH descriptors take no ioctl: reopened for reading through /proc.
  int readable = ::open(nameOfReference(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (readable < 0) return false;
  int flags = 0;
  const bool known = ::ioctl(readable, FS_IOC_GETFLAGS, &flags) == 0;
  ::close(readable);
  return known && (flags & FS_APPEND_FL) != 0;
}

void dropInheritedAcl(const char* oldName, int to) {
  if (::getxattr(oldName, kAccessAcl, nullptr, 0) < 0 && errno == ENODATA) {
    ::fremovexattr(to, kAccessAcl);
  }
}

bool copyAttributes(const char* oldName, int to) {
  ssize_t size = ::listxattr(oldName, nullptr, 0);
  if (size <= 0) return true;
  std::vector<char> names(static_cast<std::size_t>(size));
  size = ::listxattr(oldName, names.data(), names.size());
  if (size <= 0) return true;
  bool aclKept = true;
  std::vector<char> value;
  for (const char* name = names.data(); name < names.data() + size; name += std::strlen(name) + 1) {
    ssize_t length = ::getxattr(oldName, name, nullptr, 0);
    bool copied = false;
    if (length >= 0) {
      value.resize(static_cast<std::size_t>(length) + 1);
      length = ::getxattr(oldName, name, value.data(), value.size());
      copied = length >= 0 &&
               ::fsetxattr(to, name, value.data(), static_cast<std::size_t>(length), 0) == 0;
    }
    // Attributes this process may not set (trusted.*, some security.*) stay
    // behind, as with cp --preserve=xattr.
    if (!copied && std::strcmp(name, kAccessAcl) == 0) aclKept = false;
  }
  return aclKept;
}

}  // namespace vem::posix
