// What the new file needs where Linux and other POSIX systems differ
// (new_file_posix.cc uses it): unnamed new files, extended attributes (the
// POSIX ACL and the file capability among them), room set aside.
// new_file_linux.cc on Linux, new_file_generic.cc elsewhere, chosen by the
// build; only io/ includes this.
#pragma once

#include <sys/types.h>

namespace vem::posix {

// A new file with no name in folder, for writing, that linkUnnamed can name
// later; -1 with errno set (EOPNOTSUPP where the system or file system cannot
// make one, or could not name it: no /proc, and a kernel that lets only
// CAP_DAC_READ_SEARCH link a descriptor).
int openUnnamed(int folder, mode_t mode);

// Gives an unnamed file the name in folder; false with errno set.
bool linkUnnamed(int file, int folder, const char* name);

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
