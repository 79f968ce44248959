// Getting plain files back from local encrypted data without the server:
// an encrypted folder (or a folder inside one with the top's key file), a
// zip of one, one encrypted file, a standalone .tve file, or a vault
// folder. The job never writes into its input; it builds the result in a
// hidden sibling ("<output>.partial-<random>") and renames it into place
// only when everything succeeded, so the output appears whole or not at
// all. Names are decrypted where the folder encrypts them; names that do
// not open are kept as stored where that is safe and reported; output
// names are made valid and unique for the target system.
//
// Caller order: Open; show what the job found (KeyFile, Tve); Unlock until
// it succeeds; Run; Close (the destructor closes too). One task uses a
// job; it makes no network calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "content/e2ecrypt/encrypttree.h"
#include "content/e2ecrypt/marker.h"
#include "content/e2ecrypt/tve.h"
#include "content/e2ecrypt/vaultread.h"

namespace tavmo::e2ecrypt {

inline const base::Sentinel kErrOutputExists{"the output file already exists - pass another with -o"};
inline const base::Sentinel kErrNoKeyFile{
    "no .tavmo-e2e.json found in the input - pass the encrypted folder's root, or its marker with --marker"};

// What a zip may expand to before its extraction is refused: the disk
// never fills from one archive.
struct ZipBudget {
  uint64_t Factor = 4;             // bytes written at most Factor times the archive's size
  uint64_t Entries = 1000000;      // entries at most
};

struct Result {
  std::string Out;
  int64_t Files = 0;
  int64_t Dirs = 0;
  std::vector<std::string> Warnings;  // in the order met
};

class Job {
 public:
  // input: a folder, zip, encrypted file or .tve file; output: empty for
  // the input's name followed by "-decrypted" (for a .tve, the file it
  // holds beside it); keyFile: the top's key file for a folder inside an
  // encrypted folder (empty: found in the input); system: the target
  // system's name (empty: this one); generation: a vault's generation (0:
  // the newest). Nothing is left behind when it fails.
  static base::Result<std::unique_ptr<Job>> Open(const std::string& input, const std::string& output,
                                                 const std::string& keyFile, const std::string& system,
                                                 uint64_t generation, const ZipBudget& budget = {});
  ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // The key file (empty for a .tve input).
  const Marker& KeyFile() const { return marker_; }
  // The .tve input's header, or nothing.
  const TveHeader* Tve() const { return tve_ ? &tve_->header : nullptr; }
  const std::filesystem::path& Output() const { return out_; }

  // A wrong secret leaves the job locked; it may be called again.
  base::Status Unlock(const base::Context& ctx, const std::string& secret, bool recoveryKey);
  base::Result<Result> Run();
  // Removes what Open made (the extracted zip); runs once.
  void Close();

 private:
  Job() = default;
  struct TveInput {
    std::filesystem::path path;
    TveHeader header;
    std::optional<TveKeys> keys;
    std::filesystem::path explicitOut;
  };
  base::Status OpenTve(const std::filesystem::path& file, const std::string& output);
  base::Result<Result> RunTve();
  base::Status ExtractZip(const std::filesystem::path& zip, const std::filesystem::path& into,
                          const ZipBudget& budget);
  base::Result<std::optional<std::string>> IDOf(const std::filesystem::path& folder);
  void CollectIDs(const std::filesystem::path& folder, const std::string& id);
  base::Status DecryptDir(const std::filesystem::path& in, const std::filesystem::path& out,
                          const std::string& outShown, const std::string& inShown, bool keyRoot,
                          const std::optional<std::string>& id);
  struct Resolved {
    std::string name;
    bool write = false;
  };
  base::Result<Resolved> ResolveName(const std::filesystem::path& folder, const std::string& stored,
                                     const std::string& parentShown, const std::optional<std::string>& id);
  base::Status DecryptFileTo(const std::filesystem::path& in, const std::filesystem::path& out,
                             const std::string& outShown, const std::string& inShown);
  base::Status DecryptSingle(const std::filesystem::path& into);
  base::Result<Result> RunVault();

  Marker marker_;
  std::filesystem::path root_;
  bool rootHoldsKey_ = false;
  std::filesystem::path single_;
  std::filesystem::path keyDir_;
  std::vector<std::string> ids_;
  std::filesystem::path out_;
  std::string system_;
  std::optional<Keys> keys_;
  std::vector<std::function<void()>> cleanups_;
  std::optional<TveInput> tve_;
  uint64_t generation_ = 0;
  Result res_;
};

// A whole vault from src into the new folder out, at generation want (0:
// the newest); system empty: this one; sleep: none waits on ctx.
base::Result<Result> DecryptVault(const base::Context& ctx, VaultSource& src, const VaultKeys& keys, int packLog2,
                                  const std::string& out, uint64_t want, const std::string& system,
                                  const VaultSleep& sleep = nullptr);

}  // namespace tavmo::e2ecrypt
