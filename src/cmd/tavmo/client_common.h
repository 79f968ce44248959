// What every command that talks to a running server shares: the group's
// options and the certificate switch, the one way they become a client,
// the sign-in hint of a rejected token, Ctrl-C, and the output helpers
// (sizes, times, one-line texts, aligned tables, listings, id lists,
// password entry).
//
// The helpers are pure functions, safe from any thread; clientContext and
// readPassword touch the process's signals and terminal and are meant for
// the command's own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "cmd/cliclient/client.h"
#include "cmd/cliclient/listing.h"

namespace CLI {
class App;
class Option;
}

namespace tavmo::cmd {

// What the command named on the command line does once the parse is over;
// its callback sets it.
struct CommandRun {
  std::function<base::Status(std::ostream& out, std::ostream& err)> fn;
};

// The certificate switch as a flag of its own, so one that was not given
// is told from one given as false.
struct tlsFlag {
  bool said = false;  // the flag appeared on the command line
  bool skip = false;  // its value: do not check the server's certificate

  std::string String() const { return skip ? "true" : "false"; }
  static std::string_view Type() { return "bool"; }
  // Takes a truth value ("1", "t", "true", "0", "f", "false" and their
  // capitalised forms); anything else is refused and changes nothing.
  base::Status Set(std::string_view text);
  // The flag's value when it was given, else what s resolved.
  void apply(cliclient::Settings& s) const;

  // Registers --insecure-skip-tls-verify on cmd (bare means true).
  void flagOn(CLI::App& cmd);
  // The same on a group, for every command below it.
  void persistentFlagOn(CLI::App& group);
};

// The options of a client group, shared by reference with its commands,
// which read them when they run.
struct clientOpts {
  std::string url;
  std::string token;
  bool json = false;
  tlsFlag tls;

  // The client these options name, from flags, environment and the saved
  // session; sends nothing. need_token: fail without a token.
  base::Result<cliclient::Client> api(bool need_token, std::ostream& err) const;
};

// The help texts of the group's options.
inline constexpr std::string_view kTLSFlagHelp =
    "do not check the server's certificate, for a tavmo server with a self-signed or private one. This is not safe "
    "and not recommended. Apply it only if you know what you are doing. The server's certificate is not checked, so "
    "anybody who can get between you and the server can pose as it: read and change what crosses, and take your "
    "session.";
inline constexpr std::string_view kTLSRisk =
    "This is not safe and not recommended. Apply it only if you know what you are doing. The server's certificate is "
    "not checked, so anybody who can get between you and the server can pose as it: read and change what crosses, "
    "and take your session.";

// A 401 refusal gets " - token missing/expired; run `tavmo client login`"
// at the end; anything else passes unchanged.
base::Error authHint(const base::Error& err);
base::Status authHint(base::Status st);

// A context that the first SIGINT or SIGTERM cancels (a second ends the
// process); while a password is typed, a signal puts the terminal back and
// ends the process at once.
base::Context clientContext();

// A command ended by that first signal says "interrupted" where its error
// says "context canceled"; anything else passes unchanged.
base::Status interrupted(base::Status st);

// The password: typed at the terminal with echo off when in is the
// process's terminal ("Password: " on err, a newline after), else the next
// line of in without its line end.
base::Result<std::string> readPassword(std::istream& in, std::ostream& err);

// "1023 B", "1.5 KB", "1024.0 KB", "1.0 MB".
std::string humanSize(int64_t n);
// "2026-03-09 14:05" in local time; "-" for 0 or less.
std::string fmtMillis(int64_t ms);
// The same for a point in time; "-" for the zero time.
std::string fmtTime(base::Time t);
// White space runs made single blanks; past n code points cut with "…".
std::string truncateLine(std::string_view s, size_t n);
// Ids greater than 0, in order; the first bad one fails the list.
base::Result<std::vector<int64_t>> parseIDs(const std::vector<std::string>& args);

// The characters (code points) of s.
size_t codePoints(std::string_view s);

// Rows laid out in columns: each but the last as wide as its widest cell
// (in code points) plus two spaces, written once all rows are known.
class alignedTable {
 public:
  explicit alignedTable(std::vector<std::string> header) { rows_.push_back(std::move(header)); }
  void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  void Write(std::ostream& out) const;

 private:
  std::vector<std::vector<std::string>> rows_;
};

// A folder listing as TYPE, SIZE, MODIFIED and NAME.
void renderListing(std::ostream& out, const cliclient::ListResult& listing);

// Whether fd is a terminal.
bool isTerminal(int fd);

// ---- building the group's commands ----

// A command of a client group under parent, named by the first word of
// use: its help shows "Usage: tavmo client <use> [OPTIONS]", the short and
// long help, and the note that the group's options work here too; the
// group's options are taken after its own (fallthrough). The caller adds
// its arguments, flags and callback.
CLI::App* clientLeaf(CLI::App& parent, std::string_view use, std::string_view short_help,
                     std::string_view long_help = "");
// The same for any command group, with its own note of the group's
// options.
CLI::App* groupLeaf(CLI::App& parent, std::string_view use, std::string_view short_help, std::string_view long_help,
                    std::string_view note);
// The same, made on its own for parent->add_subcommand.
std::shared_ptr<CLI::App> newClientLeaf(std::string_view use, std::string_view short_help,
                                        std::string_view long_help = "");

// A group that, named alone, prints its help.
void helpWhenAlone(CLI::App* group, CommandRun& run);
// The group's --url and --token, the options every command that talks to
// a server takes.
void serverFlags(CLI::App& group, clientOpts& opts);
// Positionals taking at least min words, at most max (-1: no limit).
CLI::Option* words(CLI::App& cmd, const std::string& name, std::vector<std::string>& into, int min, int max,
                   const std::string& help);

// cmd, once parsed, runs fn.
void onRun(CLI::App& cmd, CommandRun& run, std::function<base::Status(std::ostream& out, std::ostream& err)> fn);

// What every leaf's help says below its own: the group's options.
inline constexpr std::string_view kGroupFlagsNote =
    "The client group's options work here too: --url, --token, --json and\n"
    "--insecure-skip-tls-verify (tavmo client --help describes them).";

// --json output: the answer body as received, ending with one newline.
void printRaw(std::ostream& out, std::string_view raw);
// --json output: the body without surrounding white space and a newline.
void printTrimmed(std::ostream& out, std::string_view raw);

}  // namespace tavmo::cmd
