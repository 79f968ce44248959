// Turning a plain folder on the server into an encrypted one from the
// client, in two resumable passes over an interface the client provides:
// the conversion replaces every plaintext file by its encrypted content,
// the name pass gives every entry whose name is not yet encrypted its
// encrypted stored name (with a sidecar where needed).
//
// Neither pass stops at a failure: each is counted and listed, and the
// pass goes on. Only the caller's stop ends a pass early (kErrStopped).
// Entries already done are recognised and left alone, so a pass is simply
// run again.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "content/e2ecrypt/names.h"

namespace tavmo::e2ecrypt {

inline const base::Sentinel kErrStopped{"stopped"};

struct ConvertRow {
  std::string Path;       // the full path, as the interface uses it
  std::string Name;       // the stored name
  bool Dir = false;
  int64_t Size = -1;      // negative: not given by the listing
  int64_t Modified = -1;  // negative: not known

  // The precondition "size:modified" the replacing upload carries, or an
  // empty text when either is unknown.
  std::string Expect() const;
};

struct ConvertFailure {
  std::string Path;
  base::Error Err;
};

struct ConvertResult {
  int Total = 0;  // files found to convert
  int Converted = 0;
  int Large = 0;  // converted files above the one-shot limit (streamed)
  int AlreadyEncrypted = 0;
  int Failed = 0;
  std::vector<ConvertFailure> Failures;
  // Called with a file's path and size before it is converted.
  std::function<void(const std::string& path, int64_t size)> Progress;
};

struct NamePassResult {
  int Needed = 0;     // entries whose name was plain or unreadable
  int Encrypted = 0;  // of those, given their encrypted name in this run
  int Moved = 0;      // of those, names that opened only under another folder's id
  int Failed = 0;
  std::vector<ConvertFailure> Failures;
};

class ConvertIO {
 public:
  virtual ~ConvertIO() = default;
  // Replaces the file of row in folder by its encrypted content; expect is
  // the row's precondition.
  virtual base::Status Convert(const std::string& folder, const ConvertRow& row, const std::string& expect) = 0;
  // The first bytes of a file (at least 8 when it has them).
  virtual base::Result<std::string> Head(const std::string& path) = 0;
  virtual base::Result<std::vector<ConvertRow>> List(const std::string& folder) = 0;
  virtual bool Stopped() = 0;
};

class NamePassIO {
 public:
  virtual ~NamePassIO() = default;
  virtual base::Result<std::vector<ConvertRow>> List(const std::string& folder) = 0;
  // The bytes of the file name in folder, or nothing when there is none.
  virtual std::optional<std::string> ReadSidecar(const std::string& folder, const std::string& name) = 0;
  virtual base::Status Rename(const std::string& folder, const ConvertRow& row, const std::string& newName) = 0;
  virtual bool Stopped() = 0;
  virtual base::Status WriteSidecar(const std::string& folder, const std::string& name,
                                    const std::string& content) = 0;
};

// Both give kErrStopped when the caller asked to stop, else success; the
// failures are in the result.
base::Status RunConversion(const std::string& root, ConvertIO& io, ConvertResult& res);
base::Status RunNamePass(const NameKey& key, const std::string& root, NamePassIO& io, NamePassResult& res);

// name with " (n)" before its extension, which starts at the last "."
// unless that dot is the first character or there is none (then " (n)" is
// appended): a (2).txt, .profile (2), notes (2).
std::string NumberedName(std::string_view name, int n);

}  // namespace tavmo::e2ecrypt
