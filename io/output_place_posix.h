// What the POSIX sources of the output side share about a place
// (output_place_posix.cc has them), and what finding a place needs where
// Linux and other POSIX systems differ: files that refer to a file without
// opening it, inode flags, mount roots. output_place_linux.cc on Linux,
// output_place_generic.cc elsewhere, chosen by the build; only io/ includes
// this.
#pragma once

#include <string>
#include <sys/types.h>

#include "io/output_place.h"

namespace vem::posix {

// The place's folder for the *at calls: AT_FDCWD where name is a path.
int folderFd(const OutputPlace& place);

// The old file's name for calls that take a name: its reference where the
// system has one, else the output name as given, whose links the kernel
// follows.
std::string oldName(const OutputPlace& place);

// The folder part of path, its last slash included: empty for a bare name;
// and the rest.
std::string folderOf(const std::string& path);
std::string leafOf(const std::string& path);

// A descriptor that refers to the file path leads to, its links followed by
// the kernel as for any open (so a protected symlink is refused), without
// opening the file for reading or writing; -1 with errno set. errno ENOSYS:
// the system has no such descriptor, and the caller works by name.
int openReference(const char* path);

// A name that leads to the file a descriptor (a reference among them) refers
// to, whatever became of its own names (/proc/self/fd/N), for the calls that
// take a name; empty where the system has none, or /proc is not there (a
// chroot, a container).
std::string nameOfReference(int reference);

// The absolute path the system records for a reference, which may no longer
// lead to it (a deleted file) or never did (a pipe); false where unknown.
bool recordedPath(int reference, std::string& path);

// A folder for lookups and *at calls only, where it cannot be opened for
// reading; -1 with errno set.
int openFolderForLookup(const char* path);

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

}  // namespace vem::posix
