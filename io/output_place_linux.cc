// io/output_place_posix.h on Linux: O_PATH references and
// /proc/self/fd, inode flags, mount roots.
#include "io/output_place_posix.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

namespace vem::posix {

namespace {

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

int openFolderForLookup(const char* path) { return ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC); }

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
  struct statx file = {}, dir = {};
  if (::statx(folder, name, AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &file) != 0) return false;
  if ((file.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
    return (file.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  // Kernels before 5.8 tell neither: the mount ids, where they are there.
  return ::statx(folder, "", AT_EMPTY_PATH, STATX_MNT_ID, &dir) == 0 &&
         (file.stx_mask & dir.stx_mask & STATX_MNT_ID) != 0 && file.stx_mnt_id != dir.stx_mnt_id;
}

}  // namespace vem::posix
