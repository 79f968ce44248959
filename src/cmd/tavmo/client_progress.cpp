#include "cmd/tavmo/client_progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ostream>

#include <fmt/format.h>

#include "base/utf8.h"
#include "cmd/cliclient/progress.h"
#include "cmd/tavmo/client_common.h"

namespace tavmo::cmd {

namespace {

using namespace std::chrono_literals;

// Redraws are at least this far apart.
constexpr auto kRedraw = 100ms;
// The rate is measured over this much of the recent past.
constexpr auto kRateWindow = 5s;
// ... once it spans at least this much.
constexpr auto kRateMin = 500ms;

// The last n code points of s.
std::string_view lastCodePoints(std::string_view s, size_t n) {
  size_t total = codePoints(s);
  size_t skip = total > n ? total - n : 0;
  size_t i = 0;
  for (; skip > 0 && i < s.size(); --skip) i += base::DecodeRune(s, i).width;
  return s.substr(i);
}

// The last segment of a local or remote path.
std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Puts text over the line on the screen, whose drawn code points it pads
// with blanks when shorter; drawn becomes what the line holds.
void overwriteLine(std::ostream& err, const std::string& text, size_t& drawn) {
  size_t n = codePoints(text);
  std::string line = "\r" + text;
  if (n < drawn) line.append(drawn - n, ' ');
  err << line << std::flush;
  drawn = std::max(n, drawn);
}

// Blanks the line on the screen (no escape codes) and returns to its start.
void eraseLine(std::ostream& err, size_t& drawn) {
  if (drawn == 0) return;
  err << "\r" << std::string(drawn, ' ') << "\r" << std::flush;
  drawn = 0;
}

}  // namespace

std::string fmtLeft(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  int64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  if (h > 0) return fmt::format("{}:{:02}:{:02}", h, m, s);
  return fmt::format("{}:{:02}", m, s);
}

std::string progressText(std::string_view name, int64_t done, int64_t total, double rate, int files_done,
                         int files_seen, size_t width) {
  std::string head;
  if (files_seen > 0) head = fmt::format("{} of {} files  ", files_done, files_seen);
  std::string tail = "  " + humanSize(done);
  if (total >= 0) tail += " / " + humanSize(total);
  if (rate > 0) {
    tail += "  " + humanSize(static_cast<int64_t>(rate)) + "/s";
    if (total >= 0) tail += "  " + fmtLeft(static_cast<int64_t>(std::ceil(static_cast<double>(total - done) / rate)));
  }
  const size_t fixed = codePoints(head) + codePoints(tail);
  std::string shown(name);
  if (fixed + codePoints(shown) > width) {
    // The end of a name tells files apart better than its start.
    size_t room = width > fixed + 1 ? width - fixed - 1 : 0;
    shown = "\xE2\x80\xA6" + std::string(lastCodePoints(name, room));
  }
  return head + shown + tail;
}

size_t terminalWidth(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

transferBar::transferBar(std::ostream& err, bool on) : err_(err), on_(on) {}

transferBar::~transferBar() { Clear(); }

base::Context transferBar::Watch(const base::Context& ctx) {
  if (!on_) return ctx;
  return cliclient::WithByteProgress(
      ctx, [this](std::string_view name, int64_t done, int64_t total) { update(name, done, total, clock::now()); });
}

void transferBar::Files(int done, int seen) {
  std::lock_guard lock(mu_);
  files_done_ = done;
  files_seen_ = seen;
  if (on_ && !closed_ && !name_.empty()) drawLocked();
}

void transferBar::Print(std::ostream& os, std::string_view line) {
  std::lock_guard lock(mu_);
  const bool shown = drawn_ > 0;
  eraseLocked();
  os << line << std::flush;
  if (shown && !closed_) drawLocked();
}

void transferBar::Clear() {
  std::lock_guard lock(mu_);
  eraseLocked();
  closed_ = true;
}

void transferBar::update(std::string_view name, int64_t done, int64_t total, clock::time_point now) {
  std::lock_guard lock(mu_);
  if (!on_ || closed_) return;
  std::string_view base = baseName(name);
  if (base != name_ || done < done_) {
    // Another file, or a part sent again: the rate starts anew.
    name_ = std::string(base);
    samples_.clear();
  }
  done_ = done;
  total_ = total;
  samples_.emplace_back(now, done);
  while (samples_.size() > 2 && now - samples_[1].first >= kRateWindow) samples_.pop_front();
  if (drawn_ > 0 && now - last_draw_ < kRedraw) return;
  last_draw_ = now;
  drawLocked();
}

double transferBar::rateLocked() const {
  if (samples_.size() < 2) return 0;
  auto span = samples_.back().first - samples_.front().first;
  if (span < kRateMin) return 0;
  double secs = std::chrono::duration<double>(span).count();
  return static_cast<double>(samples_.back().second - samples_.front().second) / secs;
}

void transferBar::drawLocked() {
  if (!on_) return;
  size_t width = terminalWidth(2);
  std::string text = progressText(name_, done_, total_, rateLocked(), files_done_, files_seen_, width > 1 ? width - 1 : 1);
  overwriteLine(err_, text, drawn_);
}

void transferBar::eraseLocked() {
  if (!on_) return;
  eraseLine(err_, drawn_);
}

std::string opSpinnerText(std::string_view label, int frame, const cliclient::Op& op, size_t width) {
  static constexpr std::string_view kFrames = "|/-\\";
  std::string text(1, kFrames[static_cast<size_t>(frame) % kFrames.size()]);
  text += " ";
  text += label;
  std::string phase = !op.WaitText.empty() ? op.WaitText : op.Status;
  if (!phase.empty()) text += "  " + phase;
  int64_t done = op.BytesTotal > 0 ? op.BytesDone : op.Done;
  int64_t total = op.BytesTotal > 0 ? op.BytesTotal : op.Total;
  if (total > 0 && done >= 0) text += fmt::format("  {}%", std::min<int64_t>(100, done * 100 / total));
  if (codePoints(text) <= width) return text;
  size_t i = 0;
  for (size_t n = 0; n + 1 < width && i < text.size(); ++n) i += base::DecodeRune(text, i).width;
  return text.substr(0, i) + "\xE2\x80\xA6";
}

opSpinner::opSpinner(std::ostream& err, bool on, std::string label)
    : err_(err), on_(on), label_(std::move(label)) {}

opSpinner::~opSpinner() { Clear(); }

base::Context opSpinner::Watch(const base::Context& ctx) {
  if (!on_) return ctx;
  return cliclient::WithOpProgress(ctx, [this](const cliclient::Op& op) { update(op); });
}

void opSpinner::update(const cliclient::Op& op) {
  std::lock_guard lock(mu_);
  if (!on_ || closed_) return;
  size_t width = terminalWidth(2);
  std::string text = opSpinnerText(label_, frame_++, op, width > 1 ? width - 1 : 1);
  overwriteLine(err_, text, drawn_);
}

void opSpinner::Clear() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (on_) eraseLine(err_, drawn_);
}

}  // namespace tavmo::cmd
