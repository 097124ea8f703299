/*
 * Decides from two descriptions whether they are one file; without stamps only equal ids count, as
 * sizes and times are unset.
 */
#include "io/file.h"

namespace vem {

bool sameFile(const FileInfo& a, const FileInfo& b) {
  if (a.kind == FileKind::Missing || b.kind == FileKind::Missing) return false;
  if (a.id == b.id) return true;
  return a.stamped && b.stamped && a.kind == b.kind && a.id.index == b.id.index &&
         a.size == b.size && a.modified == b.modified && a.changed == b.changed;
}

}  // namespace vem
