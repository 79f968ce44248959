// The FTP command line and reply texts: reading lines off the control
// connection (capped at 4 KiB, telnet sequences dropped), splitting a
// verb from its argument, and the listing formats (LIST's "ls -l" lines,
// MLSD/MLST facts), times (YYYYMMDDHHMMSS) and quoted path names. Plain
// functions; a LineReader belongs to one connection.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "lib/ftp/server.h"

namespace tavmo::ftp {

inline constexpr size_t kMaxLine = 4096;

struct Command {
  std::string Verb;  // upper case
  std::string Arg;   // as sent, without the separating space
};

// Splits a line (without its line end) into verb and argument.
Command ParseCommand(std::string_view line);

class LineReader {
 public:
  enum Status { kNeedMore, kLine, kTooLong };
  void Feed(std::string_view data) { buf_.append(data); }
  // The next whole line, without "\r\n" (or "\n") and telnet sequences.
  Status Next(std::string& line);
  bool Buffered() const { return !buf_.empty(); }

 private:
  std::string buf_;
};

// "drwx------ 1 ftp ftp            0 Dec 16 12:00 name"; times in the
// last half year show the hour, older ones the year.
std::string ListLine(const FileInfo& fi, base::Time now);
// "type=file;size=5;modify=20261216120000;perm=rwadf; name" (no line end).
std::string Facts(const FileInfo& fi);
std::string FormatTime(base::Time t);  // YYYYMMDDHHMMSS, UTC
std::optional<base::Time> ParseTime(std::string_view s);  // also YYYYMMDDHHMMSS.sss
// A path in double quotes, inner quotes doubled (RFC 959's 257 reply).
std::string QuotePath(std::string_view path);

}  // namespace tavmo::ftp
