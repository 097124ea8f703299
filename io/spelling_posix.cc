// The spellings of io/spelling.h on POSIX systems: the paths the system
// records, from io/output_place_posix.h (none on generic systems).
#include <dirent.h>
#include <vector>

#include "io/file_posix.h"
#include "io/output_place_posix.h"
#include "io/spelling.h"

namespace vem {

namespace {

std::vector<std::string> componentsOf(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  while (from <= path.size()) {
    std::size_t slash = path.find('/', from);
    if (slash == std::string::npos) slash = path.size();
    if (slash > from) parts.push_back(path.substr(from, slash - from));
    from = slash + 1;
  }
  return parts;
}

// The names in folder that fold as name does; false where it cannot be read.
bool listedAlike(const std::string& folder, const std::string& name,
                 std::vector<std::string>& alike) {
  DIR* listing = ::opendir(folder.empty() ? "/" : folder.c_str());
  if (listing == nullptr) return false;
  const std::u32string folded = foldedName(name);
  while (const struct dirent* entry = ::readdir(listing)) {
    if (foldedName(entry->d_name) == folded) alike.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  return true;
}

// The listed name that name leads to; empty where that is not one name.
std::string entryOf(const std::string& name, const std::vector<std::string>& alike) {
  std::string found;
  int count = 0;
  for (const std::string& listed : alike) {
    if (listed == name) return listed;
    if (foldedName(listed, false) == foldedName(name, false)) {
      found = listed;
      ++count;
    }
  }
  if (count == 1) return found;
  return alike.size() == 1 ? alike.front() : std::string();
}

}  // namespace

bool oneFileTwoSpellings(FileHandle a, FileHandle b) {
  std::string pathA, pathB;
  if (!posix::recordedPath(posix::fd(a), pathA) || !posix::recordedPath(posix::fd(b), pathB) ||
      pathA == pathB)
    return false;
  const std::vector<std::string> partsA = componentsOf(pathA), partsB = componentsOf(pathB);
  if (partsA.size() != partsB.size()) return false;
  // Walked from the root: each folder so far is one folder under both paths.
  std::string folder;
  for (std::size_t k = 0; k < partsA.size(); ++k) {
    if (partsA[k] != partsB[k]) {
      if (foldedName(partsA[k]) != foldedName(partsB[k])) return false;
      std::vector<std::string> alike;
      if (listedAlike(folder, partsA[k], alike)) {
        const std::string entryA = entryOf(partsA[k], alike), entryB = entryOf(partsB[k], alike);
        if (!entryA.empty() && !entryB.empty() && entryA != entryB) return false;
      }
    }
    folder += "/" + partsA[k];
  }
  return true;
}

}  // namespace vem
