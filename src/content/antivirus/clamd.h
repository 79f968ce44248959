// The ClamAV daemon's command protocol: the configured address parsed into
// a network and a dial address, and the PING, VERSION and INSTREAM
// exchanges with the reading of the daemon's verdicts. Every exchange has
// a connection of its own, closed on every way out; no state is kept, so
// any thread may call these at once.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/time.h"

namespace tavmo::antivirus {

inline const base::Sentinel kErrNoAddress{"antivirus: daemon mode selected but no clamd address is configured"};

struct DialAddr {
  std::string Network;  // "unix" or "tcp"
  std::string Address;  // socket path, or host:port
};

// "unix://path", "unix:path", a path starting with "/", "./" or "../", or
// [tcp://]host[:port] (3310 when no port is given).
base::Result<DialAddr> ParseAddr(std::string_view addr);

struct Verdict {
  bool Infected = false;
  std::string Signature;
};

// The daemon answers PONG (any case) within the limit.
base::Status clamdPing(const base::Context& ctx, const DialAddr& at, base::Duration limit);
base::Result<std::string> clamdVersion(const base::Context& ctx, const DialAddr& at, base::Duration limit);
// Streams src to the daemon in chunks of at most 32 KiB and reads its verdict.
base::Result<Verdict> clamdScan(const base::Context& ctx, const DialAddr& at, base::Duration limit, base::Reader& src);

// A verdict of an INSTREAM reply: "… FOUND" infected, "… OK" or "OK" clean,
// "… ERROR" and anything else an error.
base::Result<Verdict> parseClamdReply(std::string_view reply);
// The signature of a scanner's "…: NAME FOUND" line; "unknown" when none.
std::string parseSignature(std::string_view output);

}  // namespace tavmo::antivirus
