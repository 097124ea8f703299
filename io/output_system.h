// What output_place_posix.cc needs where Linux and other POSIX systems
// differ: files that refer to a file without opening it, unnamed new files,
// inode flags and extended attributes. output_linux.cc on Linux,
// output_generic.cc elsewhere, chosen by the build; only io/ includes this.
#pragma once

#include <string>
#include <sys/types.h>

namespace vem::posix {

// A descriptor that refers to the file path leads to, its links followed by
// the kernel as for any open (so a protected symlink is refused), without
// opening the file for reading or writing; -1 with errno set. errno ENOSYS:
// the system has no such descriptor, and the caller works by name.
int openReference(const char* path);

// A name that leads to the file a reference refers to, whatever became of
// its own names (/proc/self/fd/N), for the calls that take a name; empty
// where the system has none, or /proc is not there (a chroot, a container).
std::string nameOfReference(int reference);

// The absolute path the system records for a reference, which may no longer
// lead to it (a deleted file) or never did (a pipe); false where unknown.
bool recordedPath(int reference, std::string& path);

// A folder for lookups and *at calls only, where it cannot be opened for
// reading; -1 with errno set.
int openFolderForLookup(const char* path);

// A new file with no name in folder, for writing, that linkUnnamed can name
// later; -1 with errno set (EOPNOTSUPP where the system or file system cannot
// make one, or could not name it: no /proc, and a kernel that lets only
// CAP_DAC_READ_SEARCH link a descriptor).
int openUnnamed(int folder, mode_t mode);

// Gives an unnamed file the name in folder; false with errno set.
bool linkUnnamed(int file, int folder, const char* name);

// Whether the folder lets names be added but none removed or replaced.
bool appendOnly(int folder);

// Whether the file named oldName takes no write but an append (chattr +a),
// or none at all (chattr +i): it can be neither written in place nor
// replaced.
bool writeProtectedFile(const char* oldName);

// Whether name in folder is the root of a mount of its own (a file
// bind-mounted over it) on the folder's file system; another file system's
// device the caller tells by itself.
bool mountRoot(int folder, const char* name);

// Removes an access ACL that the new file took from its folder's default
// ACL where the file it replaces (named by oldName) has none.
void dropInheritedAcl(const char* oldName, int to);

// Copies the extended attributes of the file named oldName that this
// process may set, its access ACL among them, but the file capability,
// which a write clears (restoreCapability sets it after the last). False if
// it has an access ACL that could not be copied: the new file's mode alone
// may then allow more.
bool copyAttributes(const char* oldName, int to);

// Gives the new file the capability of the file named oldName
// (security.capability), once nothing more is written to it.
void restoreCapability(const char* oldName, int to);

// Allocates bytes from the start of the file without changing its size;
// false where that is not done (see reserveSpace).
bool allocateAhead(int file, off_t bytes);

}  // namespace vem::posix
