// Encrypting a local plain folder into a new local encrypted folder, laid
// out as the server stores one: the key file at the top, every content in
// the content format and, when asked, every name encrypted. The job works
// in "<output>.partial" next to the output, keeps what a stopped run
// finished (files are flushed to stable storage before they take their
// names, a batch at a time, so a name always holds complete content) and
// renames the partial folder into place at the end.
//
// One task uses a job; cancelling the run's context stops it between
// entries and between reads of a file, with kErrStopped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "content/e2ecrypt/convert.h"
#include "content/e2ecrypt/marker.h"
#include "content/e2ecrypt/random.h"

namespace tavmo::e2ecrypt {

inline const base::Sentinel kErrAlreadyEncrypted{
    "this folder is already an encrypted folder (it holds .tavmo-e2e.json)"};
inline const base::Sentinel kErrHoldsEncrypted{
    "this folder holds an encrypted folder, and encrypted folders cannot be nested"};
inline const base::Sentinel kErrOutputDirExists{"the output directory already exists"};

struct EncryptTreeOptions {
  std::string Out;  // empty: the input's path followed by "-encrypted"
  bool Names = false;
  std::string EscrowPublicKey;  // empty: no escrow slot
  int64_t Iterations = 0;       // raised to the minimum
  RandomSource* Rand = nullptr;
};

struct EncryptTreeResult {
  std::string Out;
  int64_t Files = 0;  // in the output when done: encrypted now or kept
  int64_t Dirs = 0;
  int64_t Kept = 0;   // finished by an earlier run and left alone
  int64_t Large = 0;  // above the one-shot limit, streamed
  std::vector<std::string> Warnings;
};

// Called with a file's display path (the input's names from its top) and
// size before it is encrypted.
using EncryptProgress = std::function<void(const std::string& path, int64_t size)>;

class EncryptTreeJob {
 public:
  // Checks the input and the output; finds a stopped run's partial folder.
  // Nothing is written.
  static base::Result<EncryptTreeJob> Open(const std::string& input, EncryptTreeOptions opts);

  bool Resumed() const { return resumed_; }
  const Marker& KeyFile() const { return marker_; }
  const std::filesystem::path& Output() const { return out_; }
  const std::filesystem::path& Partial() const { return partial_; }

  // A new run: makes the key file in the partial folder; gives the new
  // folder's recovery key text.
  base::Result<std::string> Create(const base::Context& ctx, const std::string& password);
  // A resumed run: opens the partial folder's key file.
  base::Status Unlock(const base::Context& ctx, const std::string& secret, bool recoveryKey);
  base::Result<EncryptTreeResult> Run(const base::Context& ctx, const EncryptProgress& progress = nullptr);

 private:
  EncryptTreeJob() = default;
  base::Status EncryptDir(const std::filesystem::path& in, const std::filesystem::path& out, const std::string& shown,
                          const std::optional<std::string>& dirID, const EncryptProgress& progress);
  base::Status EncryptOne(const std::filesystem::path& in, const std::filesystem::path& out, int64_t size);
  // Puts the written files on stable storage, then gives them their names.
  base::Status Settle();

  struct Written {
    std::filesystem::path tmp, out;
  };
  std::vector<Written> pending_;
  int64_t pendingBytes_ = 0;

  std::filesystem::path in_, out_, partial_;
  EncryptTreeOptions opts_;
  bool resumed_ = false;
  Marker marker_;
  std::optional<Keys> keys_;
  bool names_ = false;
  EncryptTreeResult res_;
  base::Context ctx_;
};

}  // namespace tavmo::e2ecrypt
