// io/output_system.h on Linux: O_PATH references and /proc/self/fd, O_TMPFILE
// new files, inode flags, mount roots, extended attributes (the POSIX ACL and
// the file capability among them).
#include "io/output_system.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace vem::posix {

namespace {

constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr const char* kCapability = "security.capability";

// Whether /proc/self/fd is procfs's: not so in a chroot or a container
// without /proc, where nothing, or anything, may be mounted there.
bool procMounted() {
  static const bool mounted = [] {
    struct statfs fs {};
    return ::statfs("/proc/self/fd", &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
  }();
  return mounted;
}

std::string procName(int file) { return "/proc/self/fd/" + std::to_string(file); }

}  // namespace

int openReference(const char* path) { return ::open(path, O_PATH | O_CLOEXEC); }

std::string nameOfReference(int reference) {
  return procMounted() ? procName(reference) : std::string();
}

bool recordedPath(int reference, std::string& path) {
  if (!procMounted()) return false;
  // Sized by trying: /proc reports the link's size as 64 whatever it holds.
  const std::string link = procName(reference);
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
  const int file = ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (file < 0 || procMounted()) return file;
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
  if ((errno != ENOENT && errno != EPERM) || !procMounted()) return false;
  const std::string link = procName(file);
  return ::linkat(AT_FDCWD, link.c_str(), folder, name, AT_SYMLINK_FOLLOW) == 0;
}

bool appendOnly(int folder) {
  // statx tells on any descriptor, an O_PATH one for a folder that may be
  // searched but not read among them. Else the inode flags: O_PATH
  // descriptors take no ioctl, so reopened for reading then (no /proc needed).
  struct statx sx {};
  if (::statx(folder, "", AT_EMPTY_PATH, 0, &sx) == 0 &&
      (sx.stx_attributes_mask & STATX_ATTR_APPEND) != 0)
    return (sx.stx_attributes & STATX_ATTR_APPEND) != 0;
  int flags = 0;
  if (::ioctl(folder, FS_IOC_GETFLAGS, &flags) == 0) return (flags & FS_APPEND_FL) != 0;
  if (errno != EBADF) return false;
  const int readable = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (readable < 0) return false;
  const bool known = ::ioctl(readable, FS_IOC_GETFLAGS, &flags) == 0;
  ::close(readable);
  return known && (flags & FS_APPEND_FL) != 0;
}

bool writeProtectedFile(const char* oldName) {
  // statx tells without opening the file, which may not be readable.
  struct statx sx {};
  constexpr std::uint64_t kFlags = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
  if (::statx(AT_FDCWD, oldName, 0, 0, &sx) == 0 && (sx.stx_attributes_mask & kFlags) == kFlags)
    return (sx.stx_attributes & kFlags) != 0;
  const int readable = ::open(oldName, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (readable < 0) return false;
  int flags = 0;
  const bool known = ::ioctl(readable, FS_IOC_GETFLAGS, &flags) == 0;
  ::close(readable);
  return known && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}

bool mountRoot(int folder, const char* name) {
  struct statx file {}, dir {};
  if (::statx(folder, name, AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &file) != 0) return false;
  if ((file.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
    return (file.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  // Kernels before 5.8 tell neither: the mount ids, where they are there.
  return ::statx(folder, "", AT_EMPTY_PATH, STATX_MNT_ID, &dir) == 0 &&
         (file.stx_mask & dir.stx_mask & STATX_MNT_ID) != 0 && file.stx_mnt_id != dir.stx_mnt_id;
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
