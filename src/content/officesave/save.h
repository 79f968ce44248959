// The form-keeping CSV save. A spreadsheet editor sends back a whole new
// file in its own form (delimiter, quoting, number and date spelling, line
// ends, encoding); SaveCSV puts it back into the stored file's form:
// unchanged records keep their stored bytes, unchanged cells of changed
// records keep their stored spelling, only what the person changed takes
// the editor's value, in the stored file's delimiter, line ends, mark and
// encoding. When the records cannot be kept the save is rewritten plainly
// in the file's dialect; a save is never lost to the keeping logic.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "content/officesave/csv.h"
#include "content/officesave/dialect.h"

namespace tavmo::officesave {

inline constexpr size_t kCSVHead = 64 << 10;
inline constexpr size_t kCSVKeepLimit = 64 << 20;
inline constexpr size_t kCSVSaveBound = 256 << 20;

// What became of the records.
struct CSVKept {
  bool Applied = false;
  // When not applied: "too_large", "not_utf8", "too_many_records",
  // "too_many_fields", "empty", "check_failed", "panic", "unreadable" or
  // "not_text".
  std::string Why;
  std::string Panic;  // for "panic": the fault and the stack where it was raised
  int64_t Records = 0, Unchanged = 0, Restored = 0, New = 0, Deleted = 0, Commas = 0;
};

struct CSVSaveResult {
  CSVKept Kept;
  CSVDialect File;   // what the output was written in
  CSVDialect Saved;  // the editor's save as read
};

// The stored file as read: its first 64 KiB, the whole up to 64 MiB (or
// none, with "unreadable" or "too_large"), and a read error if any.
struct CSVOriginal {
  std::optional<std::string> head;
  std::optional<std::string> whole;
  std::string reason;
  std::optional<base::Error> err;
};
CSVOriginal ReadOriginal(base::Reader& r, int64_t recordedSize);
// The same from a reader that must be closed (closed on every way out), or
// the error of opening it.
CSVOriginal ReadOriginalFrom(std::unique_ptr<base::ReadCloser> r, std::optional<base::Error> openErr,
                             int64_t recordedSize);

struct CSVSaved {
  std::string bytes;  // what to write in place of the file
  CSVSaveResult result;
};
// The bytes to write for an editor's save, or an error (a Refusal's, or a
// save over the size bound); on error nothing is to be written.
base::Result<CSVSaved> SaveCSV(const CSVOriginal& stored, std::string_view save, const Declared* declared);

// The most memory a save of these bytes takes beside its inputs, stated up
// front so that a process-wide budget can reserve it before the save runs.
size_t SaveCSVNeed(const CSVOriginal& stored, std::string_view save);

}  // namespace tavmo::officesave
