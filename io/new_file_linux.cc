// io/new_file_posix.h on Linux: O_TMPFILE new files, extended
// attributes (the POSIX ACL and the file capability among them), room set
// aside on ext4.
#include "io/new_file_posix.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <string>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "io/output_place_posix.h"

namespace vem::posix {

namespace {

constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr const char* kCapability = "security.capability";

}  // namespace

int openUnnamed(int folder, mode_t mode) {
  // Kernels before O_TMPFILE take it as O_DIRECTORY (EISDIR); some file
  // systems refuse it (EOPNOTSUPP).
  const int file = ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (file < 0 || !nameOfReference(file).empty()) return file;
  // Without /proc only AT_EMPTY_PATH names it, which some kernels allow
  // only with CAP_DAC_READ_SEARCH. Asked without making a name: "." is
  // there (EEXIST) once the kernel has let the descriptor be linked.
  if (::linkat(file, "", folder, ".", AT_EMPTY_PATH) != 0 && errno == EEXIST) return file;
  ::close(file);
  errno = EOPNOTSUPP;
  return -1;
}

bool linkUnnamed(int file, int folder, const char* name) {
  // AT_EMPTY_PATH needs CAP_DAC_READ_SEARCH on some kernels; the /proc name
  // does not.
  if (::linkat(file, "", folder, name, AT_EMPTY_PATH) == 0) return true;
  if (errno != ENOENT && errno != EPERM) return false;
  const std::string link = nameOfReference(file);
  return !link.empty() && ::linkat(AT_FDCWD, link.c_str(), folder, name, AT_SYMLINK_FOLLOW) == 0;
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
    if (std::strcmp(name, kCapability) == 0) continue;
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

void restoreCapability(const char* oldName, int to) {
  // A capability in the version 2 or 3 form: 20 or 24 bytes.
  char value[64];
  const ssize_t length = ::getxattr(oldName, kCapability, value, sizeof value);
  if (length > 0 && ::fsetxattr(to, kCapability, value, static_cast<std::size_t>(length), 0) != 0) {
    // Only a process with CAP_SETFCAP may set one: as with cp, it stays behind.
  }
}

bool allocateAhead(int file, off_t bytes) {
  // ext4 only, where it was measured to pay (docs/output.md); btrfs, for
  // one, would not compress what is written into room set aside.
  struct statfs fs {};
  if (::fstatfs(file, &fs) != 0 || fs.f_type != EXT4_SUPER_MAGIC) return false;
  return ::fallocate(file, FALLOC_FL_KEEP_SIZE, 0, bytes) == 0;
}

}  // namespace vem::posix
