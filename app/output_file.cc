#include "app/output_file.h"

namespace vem {

namespace {

bool sameAsStandardOutput(const FileInfo& info) {
  const FileInfo standardOutput = infoOfStandardOutput();
  return info.kind == FileKind::Regular && standardOutput.kind == FileKind::Regular &&
         info.id == standardOutput.id;
}

OutputOpening openInPlaceChecked(const FileId& input, OutputFile& output) {
  output.file = openInPlace(output.finalPath);
  if (output.file == kNoFile) return OutputOpening::CannotOpen;
  // Checked again on the open file: the name may have changed since.
  const FileInfo opened = infoOfFile(output.file);
  OutputOpening refusal = opened.id == input ? OutputOpening::SameAsInput
                          : sameAsStandardOutput(opened) ? OutputOpening::CannotOpen
                                                         : OutputOpening::Ready;
  if (refusal == OutputOpening::Ready && opened.kind == FileKind::Regular) {
    output.inPlaceRegular = true;
    guardInPlace(output.file);
    if (!truncateFile(output.file)) refusal = OutputOpening::CannotOpen;
  }
  if (refusal != OutputOpening::Ready) {
    if (output.inPlaceRegular) releaseInPlace();
    closeFile(output.file);
    output = OutputFile{};
  }
  return refusal;
}

}  // namespace

OutputOpening openOutput(const std::string& path, const FileId& input, OutputFile& output) {
  output = OutputFile{};
  if (!resolveLinks(path, output.finalPath)) return OutputOpening::CannotOpen;
  const FileInfo existing = infoOfPath(output.finalPath);
  if (existing.kind != FileKind::Missing && existing.id == input) return OutputOpening::SameAsInput;
  if (existing.kind == FileKind::Directory || sameAsStandardOutput(existing) ||
      (existing.kind == FileKind::Regular && !mayWrite(output.finalPath)))
    return OutputOpening::CannotOpen;
  if (existing.kind == FileKind::Other) return openInPlaceChecked(input, output);

  output.file = createTemporary(output.finalPath, output.tempPath);
  if (output.file != kNoFile) return OutputOpening::Ready;
  if (existing.kind == FileKind::Regular) return openInPlaceChecked(input, output);
  return OutputOpening::CannotOpen;
}

bool finishOutput(OutputFile& output, bool written) {
  if (!written) {
    abandonOutput(output);
    return false;
  }
  bool ok;
  if (!output.tempPath.empty()) {
    ok = commitTemporary(output.file, output.tempPath, output.finalPath);
  } else {
    ok = closeFile(output.file);
    if (output.inPlaceRegular) {
      releaseInPlace();
      // A close that failed may have lost writes: leave nothing rather than
      // a copy that may be partial.
      if (FileHandle again = ok ? kNoFile : openInPlace(output.finalPath); again != kNoFile) {
        truncateFile(again);
        closeFile(again);
      }
    }
  }
  output = OutputFile{};
  return ok;
}

void abandonOutput(OutputFile& output) {
  if (output.file == kNoFile) return;
  if (!output.tempPath.empty()) {
    discardTemporary(output.file, output.tempPath);
  } else {
    if (output.inPlaceRegular) {
      truncateFile(output.file);
      releaseInPlace();
    }
    closeFile(output.file);
  }
  output = OutputFile{};
}

}  // namespace vem
