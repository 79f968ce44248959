// The progress line of a long transfer: one line on standard error that
// overwrites itself (name, bytes done of total, rate, time left), drawn
// only when standard error is a terminal and no JSON was asked for, at most
// ten times a second, and cleared before anything else is printed and when
// the transfer ends. Standard output never carries it.
//
// A transferBar is safe to use from several threads: the library reports
// bytes on the thread that moves them while the command prints its lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "cmd/cliclient/records.h"

namespace tavmo::cmd {

// The bar's text for one moment: "report.pdf  12.4 MB / 40.0 MB  8.1 MB/s
// 0:03"; total < 0 leaves out the total and the time left, rate <= 0 the
// rate and the time left; files_seen > 0 puts "3 of 12 files" first. The
// name is cut at its start ("…") so the line holds at most width code
// points.
std::string progressText(std::string_view name, int64_t done, int64_t total, double rate, int files_done,
                         int files_seen, size_t width);

// Seconds as "0:03", "12:40" or "1:02:03".
std::string fmtLeft(int64_t seconds);

class transferBar {
 public:
  using clock = std::chrono::steady_clock;

  // Draws on err (a terminal's stream) only when on.
  transferBar(std::ostream& err, bool on);
  ~transferBar();
  transferBar(const transferBar&) = delete;
  transferBar& operator=(const transferBar&) = delete;

  // ctx carrying this bar as the progress of its transfers.
  base::Context Watch(const base::Context& ctx);
  // For a tree upload: files done of files seen, shown first.
  void Files(int done, int seen);
  // line (with its newline) on os, the bar cleared before and drawn again
  // after.
  void Print(std::ostream& os, std::string_view line);
  // Takes the bar off the screen for good.
  void Clear();

  // A step of the transfer at now; public for the tests.
  void update(std::string_view name, int64_t done, int64_t total, clock::time_point now);

 private:
  void drawLocked();
  void eraseLocked();
  double rateLocked() const;

  std::ostream& err_;
  const bool on_;
  std::mutex mu_;
  bool closed_ = false;
  std::string name_;
  int64_t done_ = 0, total_ = -1;
  int files_done_ = 0, files_seen_ = 0;
  std::deque<std::pair<clock::time_point, int64_t>> samples_;
  clock::time_point last_draw_{};
  size_t drawn_ = 0;  // code points of the line on the screen
};

// The line of a wait on queued server work: "| Packing docs://out.zip  running
// 45%" with the frame of a turning bar, the operation's phase (what it waits
// for, else its status) and how far it got when it says (bytes, else
// items). Cut at its end to width code points.
std::string opSpinnerText(std::string_view label, int frame, const cliclient::Op& op, size_t width);

// Draws that line on err (a terminal's stream) when on, once per state the
// wait reads, and takes it off again before anything else is printed.
class opSpinner {
 public:
  opSpinner(std::ostream& err, bool on, std::string label);
  ~opSpinner();
  opSpinner(const opSpinner&) = delete;
  opSpinner& operator=(const opSpinner&) = delete;

  // ctx carrying this line as the progress of the waits made in it.
  base::Context Watch(const base::Context& ctx);
  // Takes the line off the screen for good.
  void Clear();

  // One state read; public for the tests.
  void update(const cliclient::Op& op);

 private:
  std::ostream& err_;
  const bool on_;
  const std::string label_;
  std::mutex mu_;
  bool closed_ = false;
  int frame_ = 0;
  size_t drawn_ = 0;
};

// The width of the terminal on fd, or 80.
size_t terminalWidth(int fd);

}  // namespace tavmo::cmd
