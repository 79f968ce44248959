// Scanning files with ClamAV: how (the host's clamdscan or clamscan run
// once per file, or a stream to a running daemon over a Unix socket or
// TCP), resolved from the typed settings and TAVMO_CLAMAV* variables into
// a Resolution, and a Scanner that scans one stream per call and says
// infected or clean with the signature's name.
//
// A changed setting takes effect for scanning after a restart; the boot
// record keeps the resolution of the start so that the administration can
// say a restart is pending. A Scanner is immutable after set-up and may
// scan from many threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "content/antivirus/clamd.h"
#include "edge/dbsetting/dbsetting.h"

namespace tavmo::antivirus {

inline const base::Sentinel kErrNoScanner{"antivirus: no clamav binary or daemon available"};

// The five typed settings, as start-up seeds them.
struct Specs {
  dbsetting::BoolSpec Enabled;
  dbsetting::StringSpec Mode;   // "binary" or "daemon", trimmed and lower-cased
  dbsetting::StringSpec Addr;   // empty or a ParseAddr address
  dbsetting::IntSpec SaveWindowMinutes;
  dbsetting::IntSpec MaxScanMB;  // its variable is a byte count, seeded as whole MB rounded up
};
const Specs& SettingSpecs();

struct Resolution {
  bool Enabled = false;
  std::string Mode;     // "binary" or "daemon"; empty when not enabled
  std::string Bin;      // the scanner program found (binary mode)
  std::string Addr;     // the daemon address as configured (daemon mode)
  std::string Network;  // "unix" or "tcp"
  std::string Address;  // socket path or host:port
  std::optional<base::Error> Err;

  bool Available() const;
};

// Seeds the five settings; an address given without a mode seeds "daemon".
void SeedSettings(const base::Context& ctx, dbsetting::Store* store);
Resolution Resolve(const base::Context& ctx, dbsetting::Getter* settings);

struct Configured {
  bool Enabled = false;
  std::string Mode, Addr;
};
// The three values as resolved, for display (an unusable address too).
Configured ConfiguredOf(const base::Context& ctx, dbsetting::Getter* settings);

// TAVMO_CLAMAV_BIN when set (no fallback), else clamdscan or clamscan on
// the search path; "" when none.
std::string ResolveBin();

void SetBoot(const Resolution& r);
std::pair<Resolution, bool> Boot();
bool RestartPending(const Resolution& current);

// The two scanner operations the scan job uses.
class AVScanner {
 public:
  virtual ~AVScanner() = default;
  virtual base::Result<Verdict> Scan(const base::Context& ctx, base::Reader& src) const = 0;
  virtual bool Supports() const = 0;
  // False while no scanner answers at all: files then wait instead of
  // being read for a scan that cannot be made.
  virtual bool Answering() const { return true; }
};

class Scanner final : public AVScanner {
 public:
  Scanner(Resolution res, base::Duration timeout) : res_(std::move(res)), timeout_(timeout) {}

  // Infected or clean; a failure never passes a file as clean.
  base::Result<Verdict> Scan(const base::Context& ctx, base::Reader& src) const override;
  bool Supports() const override { return res_.Available(); }
  base::Status Health(const base::Context& ctx) const;
  base::Result<std::string> Version(const base::Context& ctx) const;
  std::string BinName() const;
  std::string Mode() const { return Supports() ? res_.Mode : ""; }
  const std::string& Address() const { return res_.Addr; }
  const std::string& Bin() const { return res_.Bin; }
  const Resolution& Resolved() const { return res_; }
  void SetTimeout(base::Duration d) {
    if (d > base::Duration::zero()) timeout_ = d;
  }
  // Where the binary mode spools a file for the program (the data
  // folder's temporary folder); empty: the system's.
  void SetSpoolDir(std::string dir) { spool_ = std::move(dir); }

 private:
  base::Result<Verdict> scanExec(const base::Context& ctx, base::Reader& src) const;
  std::string spoolDir() const;

  Resolution res_;
  base::Duration timeout_;
  std::string spool_;
};

}  // namespace tavmo::antivirus
