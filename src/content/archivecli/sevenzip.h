// Inside the archive service: one 7-Zip run, the listing parser and the
// built-in stream formats' names.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "content/archivecli/archivecli.h"

namespace tavmo::archivecli {

// The start and the end of a child's output, for classifying a failure.
struct outputKeeper {
  static constexpr size_t kKeep = 8192;
  std::string head, tail;
  size_t total = 0;
  void add(std::string_view piece);
  std::string text() const;
};

struct runOptions {
  std::string dir;
  int64_t maxFileBytes = 0;
  int stdinFd = -1, stdoutFd = -1;
  // Each sees its stream's pieces as they come; false ends the child.
  std::function<bool(std::string_view)> onStdout, onStderr;
};

struct sevenZipRun {
  outputKeeper out;               // both streams together
  std::optional<base::Error> err;  // start failure, exit status, signal or the context's end
  bool stopped = false;            // a reader refused more output
};

// Runs 7-Zip with the allow-listed environment; the password (when given)
// goes on standard input with a line feed, from a buffer wiped afterwards.
sevenZipRun runSevenZip(const base::Context& ctx, const std::string& bin, std::vector<std::string> args,
                        std::string_view password, const runOptions& opt);

// Reads 7-Zip's technical listing as it arrives; stops once it holds
// limit entries (0: no limit).
class technicalListParser {
 public:
  technicalListParser(std::string archive, int64_t limit);
  // False once the limit is reached.
  bool feed(std::string_view chunk);
  void finish();
  std::vector<Entry> take() { return std::move(entries_); }

 private:
  static constexpr size_t kMaxLine = 1 << 20;
  bool full() const { return limit_ > 0 && static_cast<int64_t>(entries_.size()) >= limit_; }
  void line(std::string_view l);
  void finishRecord();
  std::string archive_;
  int64_t limit_;
  std::string pending_;
  std::map<std::string, std::string> rec_;
  std::string cur_;
  size_t gap_ = 0;
  std::vector<Entry> entries_;
};

struct streamFormat {
  std::string codec;  // "", "gz", "bz2" or "xz"
  bool tar = false;
  bool builtin = false;
};
streamFormat streamFormatFor(std::string_view name);

}  // namespace tavmo::archivecli
