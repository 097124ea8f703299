#include "app/output_file.h"

#include "io/in_place.h"
#include "io/interrupt_guard.h"
#include "io/new_file.h"
#include "io/process.h"
#include "io/spelling.h"

namespace vem {

namespace {

// Below this, setting room aside costs about what it saves.
constexpr std::int64_t kReserveMinimum = 1 << 20;

// The copy would go into the stream the report goes to, whatever that is (a
// file, a pipe, a socket, a terminal); a sink such as /dev/null keeps neither.
bool sameAsStandardOutput(const FileInfo& info) {
  return sameFile(info, infoOfStandardOutput()) && !standardOutputIsSink();
}

void clear(OutputFile& output) {
  releaseOutputPlace(output.place);
  output = OutputFile{};
}

OutputOpening openInPlaceChecked(const FileInfo& input, FileHandle inputFile, OutputFile& output) {
  output.file = openOutputInPlace(output.place);
  if (output.file == kNoFile) {
    clear(output);
    return OutputOpening::CannotOpen;
  }
  // Checked again on the open file: the name may have changed since, and
  // another file than the one found was not checked for writing.
  const FileInfo opened = infoOfFile(output.file);
  const FileInfo& found = output.place.existing;
  OutputOpening refusal =
      oneFile(opened, output.file, input, inputFile) ? OutputOpening::SameAsInput
      : sameAsStandardOutput(opened) || (found.kind == FileKind::Regular && opened.id != found.id)
          ? OutputOpening::CannotOpen
          : OutputOpening::Ready;
  if (refusal == OutputOpening::Ready && opened.kind == FileKind::Regular) {
    // Locked before it is cut and guarded only once held: a run waiting for
    // another's copy to be complete must not cut it when interrupted.
    if (!lockInPlace(output.file)) {
      refusal = OutputOpening::CannotOpen;
    } else {
      output.inPlaceRegular = true;
      guardInPlace(output.file);
      if (!truncateFile(output.file)) refusal = OutputOpening::CannotOpen;
    }
  }
  if (refusal != OutputOpening::Ready) {
    if (output.inPlaceRegular) releaseInPlace();
    closeFile(output.file);
    clear(output);
  }
  return refusal;
}

}  // namespace

OutputOpening openOutput(const std::string& path, const FileInfo& input, FileHandle inputFile,
                         OutputFile& output) {
  output = OutputFile{};
  if (!findOutputPlace(path, output.place)) return OutputOpening::CannotOpen;
  const FileInfo existing = output.place.existing;
  OutputOpening refusal = OutputOpening::Ready;
  // The old file by its reference: its name's spelling as the system
  // recorded it.
  if (oneFile(existing, output.place.reference, input, inputFile)) {
    refusal = OutputOpening::SameAsInput;
  } else if (existing.kind == FileKind::Directory || sameAsStandardOutput(existing) ||
             (existing.kind == FileKind::Regular && !mayWriteOutput(output.place))) {
    refusal = OutputOpening::CannotOpen;
  }
  if (refusal != OutputOpening::Ready) {
    clear(output);
    return refusal;
  }
  if (existing.kind == FileKind::Other) return openInPlaceChecked(input, inputFile, output);
  // A file with no name that leads to it (deleted, or reached only through
  // /dev/fd) cannot be replaced, and neither can one whose folder would
  // refuse the rename: both are written in place, decided now.
  if (existing.kind == FileKind::Regular && (!output.place.named || renameRefused(output.place)))
    return openInPlaceChecked(input, inputFile, output);

  NewFileStatus status = NewFileStatus::Failed;
  output.file = createNewFile(output.place, status);
  if (output.file != kNoFile) {
    output.newFile = true;
    // The copy is as long as the input (unless the input changes meanwhile).
    if (input.kind == FileKind::Regular && input.stamped && input.size >= kReserveMinimum)
      output.reserved = reserveSpace(output.file, input.size);
    return OutputOpening::Ready;
  }
  // Only a folder that takes no new file from this process is a reason to
  // write in place; a full disk or inode table leaves the old output alone.
  if (existing.kind == FileKind::Regular && status == NewFileStatus::FolderRefuses)
    return openInPlaceChecked(input, inputFile, output);
  clear(output);
  return OutputOpening::CannotOpen;
}

OutputFinish finishOutput(OutputFile& output, bool written) {
  if (!written) {
    abandonOutput(output);
    return OutputFinish::NotWritten;
  }
  bool ok;
  if (output.newFile) {
    if (output.reserved > 0) releaseUnusedSpace(output.file, output.reserved);
    const bool replacing = output.place.existing.kind == FileKind::Regular;
    const Commit commit = commitNewFile(output.file, output.place);
    clear(output);
    return commit == Commit::Done                    ? OutputFinish::Done
           : commit == Commit::NotNamed && replacing ? OutputFinish::NotReplaced
                                                     : OutputFinish::NotWritten;
  } else {
    ok = closeFile(output.file);
    if (output.inPlaceRegular) {
      releaseInPlace();
      // A close that failed may have lost writes: leave nothing rather than
      // a copy that may be partial.
      if (FileHandle again = ok ? kNoFile : openOutputInPlace(output.place); again != kNoFile) {
        truncateFile(again);
        closeFile(again);
      }
    }
  }
  clear(output);
  return ok ? OutputFinish::Done : OutputFinish::NotWritten;
}

void abandonOutput(OutputFile& output) {
  if (output.file == kNoFile) {
    clear(output);
    return;
  }
  if (output.newFile) {
    discardNewFile(output.file, output.place);
  } else {
    if (output.inPlaceRegular) {
      truncateFile(output.file);
      releaseInPlace();
    }
    closeFile(output.file);
  }
  clear(output);
}

void abandonGuardedOutput() {
  // Not with interruptions held: the failed allocation may have been made
  // while they were (Windows' lock is not taken twice). An interruption
  // that comes meanwhile removes the same.
  removeGuardedOutput();
}

}  // namespace vem
