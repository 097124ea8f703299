// Two spellings of one name. A file system that finds a name whatever its
// case (or the Unicode form of its accented letters) but gives each spelling
// its own inode number (exFAT, FAT and HFS+ through FUSE, sshfs onto a Mac)
// shows one file as two: only the names tell.
//
// The fold is the same on every system (spelling.cc); telling one file from
// two by its names is a system's (spelling_posix.cc, spelling_windows.cc).
#pragma once

#include <string>
#include <string_view>

#include "io/file.h"

namespace vem {

// name with its case folded (ASCII, Latin-1, Latin Extended-A, Greek and
// Cyrillic capitals as small letters) and, with forms, its Latin letters with
// one mark decomposed (é as e and U+0301), so that spellings a file system
// may take for one name fold alike. Bytes that are no UTF-8 stay as they are.
std::u32string foldedName(std::string_view name, bool forms = true);

// Whether a and b, open files whose identities differ, are one file under two
// spellings of its name: their paths as the system records them differ only
// in components that fold alike, and where they differ, both lead to one
// entry of the folder's listing. A spelling that is listed leads to itself
// (where both are listed they are two files); one that is not, to the one
// listed name that folds alike, by case alone or else with forms too. Where
// that is not one name, or the listing cannot be read, it is taken for one
// file. False where the system records no paths (generic POSIX; Windows,
// whose file systems give one file one index whatever its spelling).
bool oneFileTwoSpellings(FileHandle a, FileHandle b);

// Whether a (open as fileA) and b (as fileB) are one file: sameFile, or two
// spellings of one regular file's name on one volume.
bool oneFile(const FileInfo& a, FileHandle fileA, const FileInfo& b, FileHandle fileB);

}  // namespace vem
