// The host programs that draw some thumbnails (ffmpeg, ImageMagick,
// Ghostscript, poppler's pdftoppm, rsvg-convert): which of them this host
// has, whether its ImageMagick really decodes HEIC pictures, the engine
// names and their aliases, and the limits every such program runs under.
//
// Probe looks the programs up once per process; the set it gives never
// changes and is read from any thread. HEIC decodes a small sample and
// keeps the answer until the ImageMagick executable changes; concurrent
// callers wait for one probe.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/time.h"
#include "lib/proc/proc.h"

namespace tavmo::enginebin {

// The engine names, "office" (an app's office engine, no executable)
// included, sorted.
std::vector<std::string> Names();
// The aliases of an engine, sorted ("office": "libreoffice").
std::vector<std::string> AliasesOf(std::string_view name);
// The engine an alias stands for ("libreoffice": "office"), else the name.
std::string Canonical(std::string_view name);
// The engine's name for people ("rsvg": "librsvg", "ffmpeg": "FFmpeg",
// "office": "ONLYOFFICE", ...), through Canonical; any other name as given.
std::string DisplayName(std::string_view name);

// Engine name to the absolute path of its executable; an engine that was
// not found has no entry.
class Set {
 public:
  // The path, or "" when the engine was not found.
  std::string Path(std::string_view engine) const;
  std::map<std::string, std::string, std::less<>> Paths;
};

// Finds a program on the search path: its path, or "".
using LookupFunc = std::function<std::string(std::string_view name)>;
// Runs "<path> -version" and gives standard output and error together.
using VersionFunc = std::function<std::string(const std::string& path)>;

// Whether path lies in a Windows system folder (C:\Windows or the given
// system root, then system32, syswow64 or sysnative), whatever the slashes
// and case: the system's own disk tool there is also named convert.
bool InWindowsSystemFolder(std::string_view path, std::string_view system_root);
// Looks every engine's executables up in the table's order and keeps the
// first genuine one of each.
Set ProbeWith(const LookupFunc& lookup, const VersionFunc& version, std::string_view system_root);
// The process's set: the search path of the server, probed on first call.
const Set& Probe();
// The executable called name on the server's search path, or "".
std::string OnPath(std::string_view name);

// One HEIC probe's answer. A provisional answer (no temporary folder, no
// sample written, time limit passed) is probed again a minute later.
struct HEICAnswer {
  bool Decodes = false;
  std::string Detail;
  bool Definitive = true;
};
// Decodes the built-in 64×64 sample with that ImageMagick.
HEICAnswer ProbeHEIC(const base::Context& ctx, const std::string& magick);
// Judges what ImageMagick wrote for the sample (a PNG, else the failure).
HEICAnswer JudgeHEICOutput(std::string_view png);
// "<path>|<size>|<mtime ns>", or "<path>|?" when it cannot be examined.
std::string Identity(const std::string& path);

// The cached HEIC answer for an ImageMagick path.
class HEICCache {
 public:
  using ProbeFunc = std::function<HEICAnswer(const std::string& magick)>;
  explicit HEICCache(ProbeFunc probe, std::function<base::Time()> now = base::Now,
                     base::Logger log = base::DefaultLogger());
  // (decodes, detail); "" for magick: not installed, and nothing probed.
  std::pair<bool, std::string> Check(const std::string& magick);

 private:
  ProbeFunc probe_;
  std::function<base::Time()> now_;
  base::Logger log_;
  std::mutex mu_;
  std::string path_, identity_, detail_;
  bool decodes_ = false, known_ = false;
  base::Time checked_{}, expires_{};
  bool provisional_ = false;
};

// Whether this host's ImageMagick decodes HEIC, and why not.
std::pair<bool, std::string> HEIC();

// The environment a host program gets: the server's search path, the C
// locale and the temporary folder, nothing else.
std::vector<std::string> ChildEnv();
// A command for a host program that parses untrusted files: the minimal
// environment, at most 1 GiB resident and 512 MiB per written file.
proc::Command HostCommand(std::vector<std::string> argv);

}  // namespace tavmo::enginebin
