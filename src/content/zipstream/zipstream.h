// Zip archives written straight to an output that cannot seek (an HTTP
// answer, a file being built), member by member: each member's bytes are
// opened only when its turn comes and go through Deflate to the output,
// never buffered whole. Entries carry their CRC and sizes in a data
// descriptor after the data, ZIP64 fields where sizes, offsets or counts
// pass the classic limits, and the UTF-8 flag on names that need it.
//
// A member that cannot be named or opened is left out, one whose bytes
// break off midway stays shortened; both are recorded as a Skip, and the
// caller may have them listed in a text entry at the end. One call runs in
// the caller's task; callbacks run in it, between members.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/time.h"

namespace tavmo::zipstream {

inline const base::Sentinel ErrEmptyName{"zipstream: empty entry name"};
inline const base::Sentinel ErrNoOpener{"zipstream: member has no opener"};

using Opener = std::function<base::Result<std::unique_ptr<base::ReadCloser>>(const base::Context&)>;

// One entry to write. Name is the path inside the archive as the caller
// proposes it (cleaned by EntryName); Size is handed back to the member
// callback, not used for writing; a zero Mtime means none. A Dir member is
// a folder entry: its name gets a trailing "/", it has no data and no
// opener.
struct Member {
  std::string Name;
  int64_t Size = 0;
  base::Time Mtime;
  Opener Open;
  bool Dir = false;
};

// A member that is not in the archive in full.
struct Skip {
  std::string Name;  // the proposed name when it was refused, else the unique one
  base::Error Err = base::Error(std::string());
  bool Partial = false;  // its entry was started and broke off
  int64_t Written = 0;   // bytes of it written before that
  // "<name> - incomplete after <n> bytes: <err>" or "<name> - not included: <err>".
  std::string String() const;
};

struct Options {
  // Asked now and then whether the build may go on (absent: always); the
  // first error stops it and is kept. every: the least time between two
  // asks (0: at every chance).
  std::function<base::Status()> check;
  base::Duration every{};
  std::function<void(const Member&)> onMember;  // after a member was written in full
  std::function<void(const Skip&)> onSkip;      // as each skip is recorded
  std::function<void()> flush;                  // after each member written in full
  // The text entry that lists the skips when there were any; empty: none.
  std::string manifest;
};

// Writes the members in order. The archive is always closed (a well-formed
// zip of what was written), also when the context ends, the check fails,
// an entry cannot be started or the output breaks; the error then says
// why. Returns the skips in member order.
std::pair<std::vector<Skip>, base::Status> Write(const base::Context& ctx, base::Writer& out,
                                                 const std::vector<Member>& members, const Options& opt = {});

namespace detail {
class zipWriter;
}

// A member to copy as stored from another archive: its central directory
// fields (Extra without any ZIP64 field).
struct RawMember {
  std::string Name;
  uint16_t Flags = 0, Method = 0, Time = 0, Date = 0, MadeBy = 0, Needed = 0;
  uint32_t CRC = 0, External = 0;
  uint64_t Compressed = 0, Size = 0;
  std::string Extra;
};

// Builds one zip into out step by step: members deflated as their bytes
// come (no time, no mode), or copied as stored from another archive; the
// central directory at Close. One task.
class Writer {
 public:
  explicit Writer(base::Writer& out);
  ~Writer();
  base::Status Begin(std::string name);
  base::Status Data(std::string_view bytes);
  base::Status End();
  // length bytes of a stored member's local record (header, data,
  // descriptor) read from r.
  base::Status Raw(const RawMember& m, base::Reader& r, uint64_t length);
  base::Status Close();
  uint64_t Written() const;

 private:
  std::unique_ptr<detail::zipWriter> w_;
};

// The cleaned name: backslashes become "/", leading "/" go, the path is
// cleaned lexically; drive letters, ".." elements and names that clean to
// nothing are refused; control and bidirectional formatting characters
// become "_".
base::Result<std::string> EntryName(std::string_view proposed);

// name when unused, else the first free "stem (n)ext" for n = 2, 3, ...
// (the extension taken from the last element's last "."); the answer is
// added to used.
std::string Dedupe(std::set<std::string>& used, std::string_view name);

}  // namespace tavmo::zipstream
