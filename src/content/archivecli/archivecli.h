// The archive service: format names, the instance-wide archive policy read
// from the settings store, the outside 7-Zip program (found, probed and
// checked for its version), and the four archive operations: list, test,
// extract and create. Tar archives and single gzip or bzip2 streams are
// read in process; zip, 7z and RAR archives, every test and every creation
// go through 7-Zip run as a child through the server's one runner, with
// the password on standard input only and the policy's budgets enforced on
// the child.
//
// One Service exists per server and is shared by every request: it is safe
// for concurrent use (the probe cache has its own lock; every operation
// starts its own children and reads the policy afresh).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "edge/dbsetting/dbsetting.h"

namespace tavmo::archivecli {

inline const base::Sentinel ErrProviderUnavailable{"archive provider unavailable"};
inline const base::Sentinel ErrPasswordRequired{"archive password required"};
inline const base::Sentinel ErrIncorrectPassword{"incorrect archive password"};
inline const base::Sentinel ErrUnsupportedFormat{"unsupported archive format"};
inline const base::Sentinel ErrLimitsExceeded{"archive exceeds configured limits"};
inline const base::Sentinel ErrPasswordCharset{"archive password contains characters this format cannot use"};

// "<sentinel text>: <detail>", comparable with the sentinel.
base::Error Wrapped(const base::Sentinel& s, std::string_view detail);

struct Config {
  std::string SevenZipBin;  // empty: "7zz", then "7z" on the search path
  std::string WorkDir;      // where work folders are made
};

struct Policy {
  bool Enabled = true;
  std::string DefaultFormat = "7z";
  std::vector<std::string> AllowedFormats{"zip", "7z", "tar", "tar.gz", "tar.bz2", "tar.xz"};
  int64_t MaxEntries = 20000;
  int64_t MaxExpandedBytes = 21474836480;
  int64_t TimeoutSeconds = 1800;
};
void to_json(nlohmann::json& j, const Policy& p);

struct ProviderStatus {
  std::string Name;
  bool Available = false;
  std::string Version;
  std::vector<std::string> CreateFormats, ExtractFormats;
  bool Encrypted = false;
  std::string Error;
  std::string RequiredVersion;
};
void to_json(nlohmann::json& j, const ProviderStatus& p);

// One archive member.
struct Entry {
  std::string Name;
  int64_t Size = 0;
  base::Time Mtime;
  bool IsDir = false;
  bool Encrypted = false;
  bool IsLink = false;
  bool Special = false;
  bool SizeUnknown = false;  // never serialised
  bool Refused() const { return IsLink || Special; }
};
void to_json(nlohmann::json& j, const Entry& e);

struct CreateOptions {
  std::string Format;
  std::string Password;
  bool EncryptNames = false;
  int Compression = 5;
  std::optional<bool> Solid;
  int DictionarySizeMiB = 0;
  // Called from reading threads with a whole percentage, rising.
  std::function<void(int)> Progress;
};

// The dictionary sizes callers may ask for.
bool ValidDictionarySizeMiB(int mib);

// ---- format names ----
std::string CanonicalFormat(std::string_view value);
std::vector<std::string> CanonicalFormats(const std::vector<std::string>& values);
bool IsCreateFormat(std::string_view format);
std::string FormatFromPath(std::string_view name);
base::Status CheckPassword(std::string_view password, std::string_view format);
// The one rule for safe archive member paths.
base::Result<std::string> CleanMemberPath(std::string_view name);
bool parseBool(std::string_view value, bool fallback);

// Checks a listing before extraction against the policy.
base::Status Preflight(const std::vector<Entry>& entries, const Policy& p);

class Service {
 public:
  // store may be null: the policy defaults then apply.
  Service(std::shared_ptr<dbsetting::Store> store, Config cfg);

  const std::string& WorkDir() const { return cfg_.WorkDir; }
  archivecli::Policy Policy(const base::Context& ctx) const;
  bool SevenZipAvailable(const base::Context& ctx);
  std::vector<ProviderStatus> Providers(const base::Context& ctx);

  base::Result<std::vector<Entry>> List(const base::Context& ctx, const std::string& path, std::string_view password) {
    return ListAs(ctx, path, path, password);
  }
  base::Result<std::vector<Entry>> ListAs(const base::Context& ctx, const std::string& path, const std::string& name,
                                          std::string_view password);
  base::Status Test(const base::Context& ctx, const std::string& path, std::string_view password) {
    return TestAs(ctx, path, path, password);
  }
  base::Status TestAs(const base::Context& ctx, const std::string& path, const std::string& name,
                      std::string_view password);
  base::Status Extract(const base::Context& ctx, const std::string& path, const std::string& dest,
                       std::string_view password, const std::vector<std::string>& members) {
    return ExtractAs(ctx, path, path, dest, password, members);
  }
  base::Status ExtractAs(const base::Context& ctx, const std::string& path, const std::string& name,
                         const std::string& dest, std::string_view password, const std::vector<std::string>& members);
  base::Status Create(const base::Context& ctx, const std::string& source, const std::string& archive,
                      const CreateOptions& opt);

  // ---- shared by the 7-Zip runs ----
  base::Result<std::string> sevenZipType(const std::string& path, const std::string& name) const;
  base::Result<std::string> sevenZipReady(const base::Context& ctx, std::string_view type);
  std::pair<base::Context, base::CancelFunc> timeoutContext(const base::Context& ctx) const;
  void forgetSevenZip();

 private:
  struct sevenZipProbe {
    std::string path, banner;
    bool rar = false;
    std::optional<base::Error> err;
    base::Time at;
  };
  sevenZipProbe resolveSevenZip();
  sevenZipProbe locateSevenZip() const;

  base::Status extractSevenZip(const base::Context& ctx, const std::string& path, const std::string& type,
                               const std::string& dest, std::string_view password,
                               const std::vector<std::string>& members);
  base::Status runSevenZipExtract(const base::Context& ctx, const std::string& bin, const std::string& type,
                                  const std::string& archive, const std::string& out, const std::string& budget,
                                  std::string_view password, bool exact, const std::vector<std::string>& members);
  base::Status extractLineBreakMembers(const base::Context& ctx, const std::string& bin, const std::string& type,
                                       const std::string& archive, const std::string& dest,
                                       std::string_view password, const std::vector<std::string>& members);
  base::Status runSevenZipTarStream(const base::Context& ctx, const std::string& bin, const std::string& source,
                                    const std::string& archive, const std::string& codec, const CreateOptions& opt);

  // Built-in streams (tar, gzip, bzip2; xz through 7-Zip).
  base::Result<std::vector<Entry>> listStream(const base::Context& ctx, const std::string& path,
                                              const std::string& name, const std::string& codec, bool tar);
  base::Status extractStream(const base::Context& ctx, const std::string& path, const std::string& name,
                             const std::string& dest, const std::vector<std::string>& wanted,
                             const std::string& codec, bool tar);
  friend struct streamAccess;

  std::shared_ptr<dbsetting::Store> store_;
  Config cfg_;
  std::mutex probeMu_;
  std::optional<sevenZipProbe> probe_;
};

// ---- pieces of the 7-Zip runner, open for tests ----
// The child's whole environment: a fixed search path and language, never
// the server's own variables.
const std::vector<std::string>& childEnvironment();
std::vector<Entry> parseTechnicalList(std::string_view output, std::string_view archive);
base::Error classify(std::string_view output, const base::Error& runErr);
std::optional<base::Error> classifyPassword(std::string_view output, std::string_view password,
                                            const std::optional<base::Error>& runErr);
std::string firstLine(std::string_view s);
base::Status validateSevenZipVersion(std::string_view output);
base::Status checkExtractionBudget(const std::string& folder, int64_t maxEntries, int64_t maxBytes);
std::optional<int> parseSevenZipProgress(std::string_view piece);
std::vector<std::string> sevenZipCreateArgs(const std::string& archive, const std::string& format,
                                            const CreateOptions& opt, const std::vector<std::string>& members);
// The name of a single compressed stream's one member.
std::string singleStreamName(std::string_view streamName, std::string_view fileName);

}  // namespace tavmo::archivecli
