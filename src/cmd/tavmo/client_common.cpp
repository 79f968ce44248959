#include "cmd/tavmo/client_common.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <ctime>
#include <iostream>
#include <mutex>
#include <optional>
#include <ostream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/strings.h"
#include "base/utf8.h"
#include "cmd/cliclient/apierror.h"
#include "cmd/cliclient/fileconfig.h"
#include "cmd/tavmo/serve.h"

namespace tavmo::cmd {

// ---- the certificate switch ----

base::Status tlsFlag::Set(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) {
      said = true;
      skip = true;
      return base::Ok();
    }
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) {
      said = true;
      skip = false;
      return base::Ok();
    }
  }
  return base::Fail(base::Errorf("invalid boolean value {}", base::Quote(text)));
}

void tlsFlag::apply(cliclient::Settings& s) const {
  if (said) s.InsecureSkipTLSVerify = skip;
}

void tlsFlag::flagOn(CLI::App& cmd) {
  // A flag, not an option: a word after it is never taken as its value;
  // "=false" says false.
  cmd.add_option(
         "--insecure-skip-tls-verify",
         [this](const CLI::results_t& results) {
           for (const std::string& r : results) {
             if (!Set(r)) return false;
           }
           return true;
         },
         std::string(kTLSFlagHelp))
      ->expected(0)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

void tlsFlag::persistentFlagOn(CLI::App& group) { flagOn(group); }

// ---- the client of the options ----

base::Result<cliclient::Client> clientOpts::api(bool need_token, std::ostream& err) const {
  std::string path = TRY(cliclient::DefaultConfigPath());
  cliclient::Settings s = TRY(cliclient::Resolve(url, token, path, cliclient::processEnv));
  tls.apply(s);
  if (s.URL.empty()) return base::Fail("no server URL - pass --url, set TAVMO_URL, or run `tavmo client login`");
  if (need_token && s.Token.empty()) {
    if (!s.StaleURL.empty()) {
      return base::Fail(base::Errorf(
          "no saved session for {} - the one in {} is for {}, and a session goes only to the address it was saved "
          "with; run `tavmo client login --url {}` or set TAVMO_TOKEN",
          s.URL, path, s.StaleURL, s.URL));
    }
    return base::Fail("no token - run `tavmo client login` or set TAVMO_TOKEN");
  }
  if (!base::TrimSpace(token).empty() && isTerminal(2)) {
    err << "--token is visible to other users of this machine; prefer TAVMO_TOKEN or tavmo client login\n";
  }
  return cliclient::New(s);
}

base::Error authHint(const base::Error& err) {
  if (!cliclient::IsUnauthorized(err)) return err;
  return cliclient::Rephrase(err, err.message() + " - token missing/expired; run `tavmo client login`");
}

base::Status authHint(base::Status st) {
  if (st) return st;
  return base::Fail(authHint(st.error()));
}

// ---- signals and the terminal ----

namespace {

// The terminal to put back if a signal comes while a password is typed.
struct interruptState {
  std::mutex mu;
  int tty = -1;
  termios saved{};
};

interruptState& interrupts() {
  static interruptState s;
  return s;
}

[[noreturn]] void endBySignal(int sig) {
  // The default action of the signal, taken by this thread, ends the
  // process the way the shell expects (exit status 128 + sig).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

// Seen by the signal thread before the context is cancelled: during a
// password prompt the terminal gets its echo back and the process ends.
void restoreTerminal(int sig) {
  interruptState& st = interrupts();
  std::lock_guard lock(st.mu);
  if (st.tty < 0) return;
  ::tcsetattr(st.tty, TCSAFLUSH, &st.saved);
  static const char nl[] = "\n";
  (void)!::write(2, nl, 1);
  endBySignal(sig);
}

// Echo off on a terminal for as long as it lives; the signal thread puts
// the terminal back if the process is interrupted meanwhile.
class echoOff {
 public:
  explicit echoOff(int fd) {
    interruptState& st = interrupts();
    std::lock_guard lock(st.mu);
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return;
    st.saved = t;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    t.c_lflag |= ICANON | ISIG;
    t.c_iflag |= ICRNL;
    if (::tcsetattr(fd, TCSAFLUSH, &t) != 0) return;
    st.tty = fd;
    fd_ = fd;
  }
  ~echoOff() {
    if (fd_ < 0) return;
    interruptState& st = interrupts();
    std::lock_guard lock(st.mu);
    // What was typed after the password (a pasted next answer) is kept.
    ::tcsetattr(fd_, TCSADRAIN, &st.saved);
    st.tty = -1;
  }
  echoOff(const echoOff&) = delete;
  echoOff& operator=(const echoOff&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

namespace {
std::atomic<bool> signalsTaken{false};
}  // namespace

base::Context clientContext() {
  static base::Context ctx = [] {
    signalsTaken = true;
    return SignalContext(restoreTerminal);
  }();
  return ctx;
}

base::Status interrupted(base::Status st) {
  if (st || !signalsTaken || !clientContext().Done() || !base::Is(st.error(), base::kErrCanceled)) return st;
  std::string text = st.error().message();
  constexpr std::string_view kCanceled = "context canceled";
  if (!text.ends_with(kCanceled)) return st;
  text.replace(text.size() - kCanceled.size(), kCanceled.size(), "interrupted");
  return base::Fail(cliclient::Rephrase(st.error(), std::move(text)));
}

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

base::Result<std::string> readPassword(std::istream& in, std::ostream& err) {
  std::string line;
  if (&in == &std::cin && isTerminal(0)) {
    clientContext();  // the signal thread, which puts the terminal back on Ctrl-C
    bool got = false;
    {
      // Echo goes off before the prompt shows: what is typed once it shows
      // is read, not flushed away with what came before it.
      echoOff quiet(0);
      err << "Password: " << std::flush;
      got = static_cast<bool>(std::getline(in, line));
    }
    err << "\n" << std::flush;
    if (!got && line.empty()) return base::Fail(base::Error("EOF"));
    return line;
  }
  if (!std::getline(in, line) && line.empty()) return base::Fail(base::Error("EOF"));
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

// ---- building the group's commands ----

namespace {

// Help whose usage line is the command's own use line.
class useLineFormatter final : public CLI::Formatter {
 public:
  explicit useLineFormatter(std::string use) : use_(std::move(use)) {}
  std::string make_usage(const CLI::App* app, std::string) const override {
    std::string path;
    for (const CLI::App* a = app->get_parent(); a != nullptr; a = a->get_parent()) path = a->get_name() + " " + path;
    return "Usage: " + path + use_ + " [OPTIONS]\n";
  }

 private:
  std::string use_;
};

void shapeLeaf(CLI::App& cmd, std::string_view use, std::string_view long_help, std::string_view note) {
  cmd.formatter(std::make_shared<useLineFormatter>(std::string(use)));
  std::string footer(long_help);
  if (!footer.empty()) footer += "\n\n";
  footer += note;
  cmd.footer(footer);
  cmd.fallthrough();
}

std::string firstWord(std::string_view use) { return std::string(use.substr(0, use.find(' '))); }

}  // namespace

void helpWhenAlone(CLI::App* group, CommandRun& run) {
  group->callback([group, &run] {
    if (group->get_subcommands().empty()) {
      run.fn = [group](std::ostream& out, std::ostream&) -> base::Status {
        out << group->help("tavmo");
        return base::Ok();
      };
    }
  });
}

void serverFlags(CLI::App& group, clientOpts& opts) {
  group.add_option("--url", opts.url, "tavmo server URL (default: $TAVMO_URL or ~/.tavmo/cli.yaml)");
  group.add_option("--token", opts.token,
                   "API or session token (default: $TAVMO_TOKEN, else the session ~/.tavmo/cli.yaml saved for "
                   "this server URL)");
}

CLI::App* groupLeaf(CLI::App& parent, std::string_view use, std::string_view short_help, std::string_view long_help,
                    std::string_view note) {
  CLI::App* cmd = parent.add_subcommand(firstWord(use), std::string(short_help));
  shapeLeaf(*cmd, use, long_help, note);
  return cmd;
}

CLI::App* clientLeaf(CLI::App& parent, std::string_view use, std::string_view short_help,
                     std::string_view long_help) {
  return groupLeaf(parent, use, short_help, long_help, kGroupFlagsNote);
}

std::shared_ptr<CLI::App> newClientLeaf(std::string_view use, std::string_view short_help,
                                        std::string_view long_help) {
  auto cmd = std::make_shared<CLI::App>(std::string(short_help), firstWord(use));
  shapeLeaf(*cmd, use, long_help, kGroupFlagsNote);
  return cmd;
}

CLI::Option* words(CLI::App& cmd, const std::string& name, std::vector<std::string>& into, int min, int max,
                   const std::string& help) {
  CLI::Option* o = cmd.add_option(name, into, help);
  o->expected(min, max < 0 ? CLI::detail::expected_max_vector_size : max);
  if (min > 0) o->required();
  return o;
}

void onRun(CLI::App& cmd, CommandRun& run, std::function<base::Status(std::ostream& out, std::ostream& err)> fn) {
  cmd.callback([&run, fn = std::move(fn)] { run.fn = fn; });
}

void printRaw(std::ostream& out, std::string_view raw) {
  out << raw;
  if (raw.empty() || raw.back() != '\n') out << '\n';
}

void printTrimmed(std::ostream& out, std::string_view raw) { out << base::TrimSpace(raw) << '\n'; }

// ---- output helpers ----

std::string humanSize(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr char kUnits[] = "KMGTPE";
  int64_t c = n >> 10;
  double div = 1024;
  size_t unit = 0;
  while (c >= 1024 && unit + 1 < sizeof kUnits - 1) {
    c >>= 10;
    div *= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}B", static_cast<double>(n) / div, kUnits[unit]);
}

namespace {
std::string localMinute(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return "-";
  char buf[32];
  size_t len = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return std::string(buf, len);
}

// Floor division, so an instant before 1970 keeps its minute.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }
}  // namespace

std::string fmtMillis(int64_t ms) {
  if (ms <= 0) return "-";
  return localMinute(floorDiv(ms, 1000));
}

std::string fmtTime(base::Time t) {
  if (base::IsZero(t)) return "-";
  return localMinute(floorDiv(base::UnixNanos(t), 1'000'000'000));
}

std::string truncateLine(std::string_view s, size_t n) {
  std::string joined;
  bool gap = false;
  for (size_t i = 0; i < s.size();) {
    base::DecodedRune d = base::DecodeRune(s, i);
    if (base::IsUnicodeSpace(d.rune)) {
      gap = true;
    } else {
      if (gap && !joined.empty()) joined += ' ';
      gap = false;
      joined.append(s.substr(i, d.width));
    }
    i += d.width;
  }
  size_t runes = 0;
  for (size_t i = 0; i < joined.size();) {
    if (runes == n) return joined.substr(0, i) + "\xE2\x80\xA6";
    i += base::DecodeRune(joined, i).width;
    ++runes;
  }
  return joined;
}

base::Result<std::vector<int64_t>> parseIDs(const std::vector<std::string>& args) {
  std::vector<int64_t> ids;
  for (const std::string& arg : args) {
    std::string_view text = base::TrimSpace(arg);
    if (text.starts_with('+')) text.remove_prefix(1);
    int64_t id = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || id <= 0) {
      return base::Fail(base::Errorf("bad id {}: want a number from the ID column", base::Quote(arg)));
    }
    ids.push_back(id);
  }
  return ids;
}

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += base::DecodeRune(s, i).width) ++n;
  return n;
}

void alignedTable::Write(std::ostream& out) const {
  std::vector<size_t> width;
  for (const auto& row : rows_) {
    if (row.size() > width.size()) width.resize(row.size(), 0);
    for (size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], codePoints(row[c]));
  }
  std::string text;
  for (const auto& row : rows_) {
    for (size_t c = 0; c < row.size(); ++c) {
      text += row[c];
      if (c + 1 < row.size()) text.append(width[c] + 2 - codePoints(row[c]), ' ');
    }
    text += '\n';
  }
  out << text;
}

void renderListing(std::ostream& out, const cliclient::ListResult& listing) {
  alignedTable t({"TYPE", "SIZE", "MODIFIED", "NAME"});
  for (const auto& f : listing.Files) {
    t.Add({f.Type, f.Type == "file" ? humanSize(f.Size) : "-", fmtMillis(f.LastModified), f.Basename});
  }
  t.Write(out);
}

}  // namespace tavmo::cmd
