#include "cmd/tavmo/sync_cmd.h"

#include <iostream>
#include <limits>
#include <ostream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/strings.h"
#include "cmd/cliclient/apierror.h"
#include "cmd/filesync/lock.h"
#include "cmd/filesync/plan.h"
#include "cmd/filesync/snapshot.h"
#include "cmd/tavmo/root.h"
#include "cmd/tavmo/sync_claims.h"
#include "cmd/tavmo/sync_copies.h"
#include "cmd/tavmo/sync_live.h"
#include "cmd/tavmo/sync_remote.h"
#include "cmd/tavmo/sync_window.h"

namespace tavmo::cmd {

namespace {

constexpr const char* kGroupHelp =
    "Pair a folder on this computer with a folder on the server and keep both in step, in both\n"
    "directions.\n"
    "\n"
    "The first run of a pair deletes nothing: with no record of an earlier sync, a file deleted here\n"
    "cannot be told from one not downloaded yet, so the two sides are merged. After that, deletions\n"
    "go both ways, and the server's trash is where a deleted file is restored from. When a file\n"
    "changed on both sides, both versions are kept: this computer's under its own name, the server's\n"
    "as a copy beside it.\n"
    "\n"
    "The group's options work with every command: --url, --token, --insecure-skip-tls-verify and\n"
    "--lang. Exit status: 0 done, 1 an error, 3 the server refused the token, 4 a pair is being\n"
    "synced by another tavmo on this computer.";

constexpr const char* kRunHelp =
    "Sync every pair once (paused pairs are left alone). Each pass plans from both sides and the\n"
    "last common state, downloads and uploads in parallel, keeps both versions of a conflict and\n"
    "records what it did as it goes, so a run that is stopped (Ctrl-C, or killed) loses nothing\n"
    "and the next one continues.\n"
    "\n"
    "There is one sync per pair on this computer: a pair another tavmo is syncing is skipped and\n"
    "named, the rest are synced, and the run exits with status 4. A token the server refuses stops\n"
    "the run with status 3. --window limits syncing to a daily period of local time: outside it\n"
    "nothing is done, and a pass still running when it closes stops there.\n"
    "\n"
    "With --watch the command keeps running: changes made on the server arrive over its change\n"
    "stream and changes made on this computer are found as they happen (the folders are watched).\n"
    "The interval is a safety net - it asks the server what changed while the stream was down,\n"
    "walks a pair whose local tree changed unseen, retries what failed, walks a quiet pair again on\n"
    "a timer that backs off up to --watch-max when the server cannot report changes, and walks\n"
    "every pair at least every --full-every. The live state is printed as a \"live:\" line\n"
    "(connected, polling or offline). A pair another tavmo is syncing is left alone and taken over once\n"
    "that one stops. Ctrl-C (or a terminate signal) ends the current pass between two actions and\n"
    "exits 0; the next run continues.\n"
    "\n"
    "With --json every report is one JSON object per line on standard output (event, pair, code,\n"
    "params, message), the message in the --lang language.";

constexpr const char* kConfirmHelp =
    "A first run that would upload many files the server does not have, into a server folder that\n"
    "already has content, holds them instead: without a sync history, a file that is new here and a\n"
    "file deleted on the server look the same. confirm says they are wanted; the next run uploads\n"
    "them.";

constexpr const char* kDiscardHelp =
    "The other answer to a hold: a held file is deleted from this computer (not moved anywhere)\n"
    "only when the server still holds an identical copy of it (the same bytes, by SHA-256) in your\n"
    "trash or elsewhere in the pair's storage. Every other held file stays, and stays held, and the\n"
    "command says why, file by file: no copy on the server, changed after it was held, or the\n"
    "server could not be asked. It asks the server, so it needs a sign-in like `sync run`. With\n"
    "--json every report is one JSON object per line.";

constexpr const char* kWindowHelp =
    "Read a window the way `sync run --window` does - local time, the end not included, a window\n"
    "that ends before it starts runs over midnight, an hour may have one digit (7:00-9:00) - and say\n"
    "whether it is open now and when it next opens or closes. No window (an empty argument) means\n"
    "any time. With --json the answer is one JSON object, its message in the --lang language; a\n"
    "refused window is then \"ok\": false with the code window.bad or window.empty, and the command\n"
    "still exits 0.";

constexpr const char* kSyncFlagsNote =
    "The sync group's options work here too: --url, --token, --insecure-skip-tls-verify and --lang\n"
    "(tavmo sync --help describes them).";

// What one sync group holds while the command line is parsed and runs.
struct syncGroup {
  clientOpts opts;
  std::string lang;
  std::vector<std::string> args;
  std::string account;
  bool file = false;
  bool json = false;
  syncRunFlags run;
};

// A subcommand of the group: its use line, help, positional words (their
// count is checked when it runs, so the only error line is the entry's).
CLI::App* leaf(CLI::App& group, syncGroup& st, std::string_view use, std::string_view brief,
               std::string_view longHelp) {
  CLI::App* c = groupLeaf(group, use, brief, longHelp, kSyncFlagsNote);
  c->add_option("args", st.args)->group("");
  return c;
}

base::Status wantArgs(const std::vector<std::string>& args, size_t least, size_t most) {
  if (args.size() >= least && args.size() <= most) return base::Ok();
  if (least == most) {
    return base::Fail(base::Errorf("accepts {} arg(s), received {}", least, args.size()));
  }
  return base::Fail(base::Errorf("accepts at most {} arg(s), received {}", most, args.size()));
}

std::string pairLine(const filesync::Pair& p) { return fmt::format("{}  {}  <->  {}", p.ID, p.Local, p.Remote); }

// JSON with "<", ">" and "&" escaped, as programs reading pair lists from
// a page expect.
std::string htmlSafe(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (json.compare(i, 3, "\u2028") == 0) {
      out += "\\u2028";
      i += 2;
    } else if (json.compare(i, 3, "\u2029") == 0) {
      out += "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// ---- the commands ----

base::Status runAdd(syncGroup& st, std::ostream& out) {
  TRY(wantArgs(st.args, 2, 2));
  filesync::Store s = TRY(syncStore());
  filesync::Pair p;
  p.Local = st.args[0];
  p.Remote = st.args[1];
  p.Account = st.account;
  p.File = st.file;
  filesync::Pair stored = TRY(s.AddPair(p));
  out << pairLine(stored) << "\n"
      << "Run `tavmo sync run` to start. The first run merges both sides and deletes nothing.\n";
  return base::Ok();
}

base::Status runList(syncGroup& st, std::ostream& out) {
  TRY(wantArgs(st.args, 0, 0));
  filesync::Store s = TRY(syncStore());
  std::vector<filesync::Pair> pairs = TRY(s.LoadPairs());
  if (st.json) {
    out << htmlSafe(filesync::encodePairs(pairs)) << "\n";
    return base::Ok();
  }
  if (pairs.empty()) {
    out << "No folders are paired yet. Add one with `tavmo sync add <folder> <adapter://path>`.\n";
    return base::Ok();
  }
  alignedTable t({"ID", "LOCAL", "REMOTE", "STATE"});
  for (const filesync::Pair& p : pairs) {
    std::string state = p.HoldNew ? fmt::format("holding {} item(s)", p.Held) : p.Paused ? "paused" : "active";
    t.Add({p.ID, p.Local, p.Remote, state});
  }
  t.Write(out);
  return base::Ok();
}

base::Status runMove(syncGroup& st, std::ostream& out) {
  TRY(wantArgs(st.args, 2, 2));
  filesync::Store s = TRY(syncStore());
  filesync::Pair moved = TRY(s.MovePairLocal(st.args[0], st.args[1]));
  out << pairLine(moved) << "\n"
      << "History kept - the next run is an ordinary incremental one.\n";
  return base::Ok();
}

base::Status runRemove(syncGroup& st, std::ostream& out) {
  TRY(wantArgs(st.args, 1, 1));
  filesync::Store s = TRY(syncStore());
  TRY(s.RemovePair(st.args[0]));
  out << st.args[0] << " unpaired. Your files were not touched.\n";
  return base::Ok();
}

base::Status runConfirm(syncGroup& st, std::ostream& out) {
  TRY(wantArgs(st.args, 1, 1));
  filesync::Store s = TRY(syncStore());
  filesync::Pair p = TRY(findPair(s, st.args[0]));
  if (!p.HoldNew) {
    out << p.ID << " is not holding anything.\n";
    return base::Ok();
  }
  int n = TRY(s.ConfirmHeld(p.ID));
  out << fmt::format("{}: {} held item(s) go to the server on the next run.\n", p.ID, n);
  return base::Ok();
}

base::Status runDiscard(syncGroup& st, std::ostream& out, std::ostream& err) {
  TRY(wantArgs(st.args, 1, 1));
  const std::string want = langWant(st.lang);
  syncReporter rep(st.json, srvtext::Pick({want}), out, err);
  filesync::Store s = TRY(syncStore());
  filesync::Pair p = TRY(findPair(s, st.args[0]));
  auto client = st.opts.api(true, err);
  if (!client) return base::Fail(authHint(client.error()));
  const base::Context ctx = base::Background();
  if (st.json) {
    rep.setLang(syncLanguage(ctx, want, &*client));
    rep.hello();
  }
  if (!p.HoldNew) {
    syncEvent ev{"discard", p.ID, "discard.not_holding"};
    ev.vars = {{"pair", p.ID}};
    rep.emit(false, p.ID + " is not holding anything.", std::move(ev));
    return base::Ok();
  }
  clientCopyAPI copies(*client);
  serverCopies finder(copies, p.Remote);
  auto [res, done] = s.DiscardHeld(ctx, p, &finder);
  // Reading the hold failed: nothing was looked at. Writing it failed:
  // what was deleted is still told before the error.
  if (!done && res.Deleted.empty() && res.Kept.empty()) return base::Fail(authHint(done.error()));
  rep.discardResult(p.ID, res);
  if (!done) return base::Fail(done.error());
  return base::Ok();
}

base::Status runWindow(syncGroup& st, std::ostream& out) {
  TRY(wantArgs(st.args, 0, 1));
  std::string text = st.args.empty() ? "" : st.args[0];
  windowAnswer a = judgeSyncWindow(text, base::Now(), srvtext::Pick({langWant(st.lang)}));
  if (st.json) {
    out << a.JSON() << "\n";
    return base::Ok();
  }
  if (a.err) return base::Fail(*a.err);
  if (a.code == "window.any") {
    out << "No sync window: sync runs at any time.\n";
  } else if (a.open) {
    out << fmt::format("{}: open now; closes at {}.\n", a.window, a.end);
  } else {
    out << fmt::format("{}: closed now; opens at {}.\n", a.window, a.start);
  }
  return base::Ok();
}

// ---- sync run ----

// One pass of a pair, wired to the reporter: full without folders, else
// targeted over exactly those; under the lock the live claims hold, when
// they hold it.
std::pair<filesync::Result, base::Status> passOf(const base::Context& ctx, const syncRunFlags& f, syncReporter& rep,
                                                 filesync::RemoteFS& api, const filesync::Store& s,
                                                 const filesync::Pair& p,
                                                 const std::optional<std::vector<std::string>>& folders = std::nullopt,
                                                 std::shared_ptr<filesync::PairLock> lock = nullptr) {
  filesync::Engine e;
  e.Pair = p;
  e.API = &api;
  e.Store = &s;
  e.Transfers = f.transfers;
  e.Lock = std::move(lock);
  e.StopOn = [](const base::Error& err) { return cliclient::IsUnauthorized(err); };
  if (f.json) {
    e.OnProgress = [&rep, id = p.ID](const filesync::ProgressEvent& ev) { rep.progress(id, ev); };
  } else {
    e.Progress = [&rep, id = p.ID](const std::string& line) { rep.emit(false, id + ": " + line, {}); };
    if (!f.quiet) e.Log = [&rep](const std::string& line) { rep.emit(false, line, {}); };
  }
  if (folders) return e.RunDirs(ctx, *folders);
  return e.Run(ctx);
}

base::Result<base::Duration> durationFlag(std::string_view name, const std::string& text) {
  auto d = base::ParseDuration(text);
  if (!d) return base::Fail(base::Errorf("invalid argument {} for \"--{}\" flag: {}", base::Quote(text), name,
                                         d.error().message()));
  return *d;
}

base::Status runSync(const base::Context& ctx, syncGroup& st, syncReporter& rep, std::ostream& out,
                     std::ostream& err) {
  const syncRunFlags& f = st.run;
  if (!st.args.empty()) return base::Fail(base::Errorf("unknown command {} for \"tavmo sync run\"", base::Quote(st.args[0])));
  auto window = parseSyncWindow(f.window);
  if (!window) return base::Fail(window.error());
  if (f.limitDown < 0 || f.limitUp < 0) {
    return base::Fail(base::Error("--limit-down and --limit-up are KiB/s and cannot be negative"));
  }
  const base::Duration watch = TRY(durationFlag("watch", f.watch));
  const base::Duration watchMax = TRY(durationFlag("watch-max", f.watchMax));
  const base::Duration fullEvery = TRY(durationFlag("full-every", f.fullEvery));
  filesync::Store s = TRY(syncStore());
  auto client = st.opts.api(true, err);
  if (!client) return base::Fail(authHint(client.error()));
  if (f.json) {
    rep.setLang(syncLanguage(ctx, langWant(st.lang), &*client));
    rep.hello();
  }
  client->DownLimit = kibLimiter(f.limitDown);
  client->UpLimit = kibLimiter(f.limitUp);
  std::vector<filesync::Pair> pairs = TRY(s.LoadPairs());
  if (pairs.empty()) return base::Fail(base::Error(errNoPairs));
  passReporter pr{rep, {}};
  std::vector<filesync::Pair> selected = selectPairs(pairs, f);
  apiAdapter api(*client);

  if (f.dryRun) {
    for (const filesync::Pair& p : selected) {
      auto shown = printPlan(ctx, out, api, s, p);
      if (shown) continue;
      if (cliclient::IsUnauthorized(shown.error())) return base::Fail(withExit(3, base::Error(errSignedOut)));
      rep.passFailed(p, authHint(shown.error()));
    }
    return base::Ok();
  }

  if (watch > base::Duration::zero()) {
    pairLocks locks(s);
    liveArgs a{out, err, rep, s, *client, locks, [f](const std::vector<filesync::Pair>& all) { return selectPairs(all, f); },
               nullptr, watch, watchMax, fullEvery, *window, f.live};
    a.runPass = [&](const base::Context& c, const filesync::Pair& p, const std::optional<std::vector<std::string>>& dirs) {
      auto [r, ran] = passOf(c, f, rep, api, s, p, dirs, locks.get(p.ID));
      std::optional<base::Error> failure;
      if (!ran) failure = ran.error();
      std::optional<base::Error> told = failure;
      if (told && c.Done() && !cliclient::IsUnauthorized(*told)) told.reset();
      pr.pass(p, dirs.has_value(), told, r);
      return std::pair{r, ran};
    };
    return runLive(ctx, std::move(a));
  }

  if (*window && !(*window)->contains(base::Now())) {
    rep.window("window.outside", **window, base::Now());
    return base::Ok();
  }
  auto [pctx, cancel] = *window ? base::WithDeadline(ctx, (*window)->closesAfter(base::Now())) : base::WithCancel(ctx);
  std::vector<std::string> busy;
  for (const filesync::Pair& p : selected) {
    auto [r, ran] = passOf(pctx, f, rep, api, s, p);
    std::optional<base::Error> failure;
    if (!ran) failure = ran.error();
    bool unauthorized = failure && cliclient::IsUnauthorized(*failure);
    if (failure && pctx.Done() && !unauthorized) failure.reset();  // stopped: what was done is told as done
    pr.pass(p, false, failure, r);
    if (unauthorized) {
      cancel();
      return base::Fail(withExit(3, base::Error(errSignedOut)));
    }
    if (failure && base::Is(*failure, filesync::ErrPairBusy)) busy.push_back(p.ID);
    if (pctx.Done()) break;
  }
  const bool closed = *window && !ctx.Done() && pctx.Done();
  cancel();
  if (closed) rep.window("window.closed", **window, base::Now());
  if (!busy.empty()) return base::Fail(withExit(4, newPairsBusyError(std::move(busy))));
  return base::Ok();
}

}  // namespace

base::Result<filesync::Store> syncStore() {
  std::string dir = TRY(filesync::DefaultStoreDir());
  return filesync::Store{dir};
}

base::Result<filesync::Pair> findPair(const filesync::Store& s, std::string_view id) {
  std::vector<filesync::Pair> pairs = TRY(s.LoadPairs());
  for (filesync::Pair& p : pairs) {
    if (p.ID == id) return std::move(p);
  }
  return base::Fail(base::Errorf("no such pair: {}", id));
}

std::vector<filesync::Pair> selectPairs(const std::vector<filesync::Pair>& pairs, const syncRunFlags& f) {
  std::vector<filesync::Pair> out;
  for (const filesync::Pair& p : pairs) {
    if (p.Paused || (!f.pair.empty() && p.ID != f.pair) || (!f.account.empty() && p.Account != f.account)) continue;
    out.push_back(p);
  }
  return out;
}

std::shared_ptr<cliclient::RateLimiter> kibLimiter(int64_t kib) {
  constexpr int64_t kMost = (int64_t{1} << 53) - 1;
  if (kib < 1 || kib > kMost) return nullptr;
  return cliclient::NewRateLimiter(static_cast<double>(kib) * 1024);
}

void passReporter::pass(const filesync::Pair& p, bool targeted, const std::optional<base::Error>& err,
                        const filesync::Result& r) {
  if (err && base::Is(*err, filesync::ErrPairBusy)) {
    rep.lockBusy(true, p.ID, *err);
    return;
  }
  if (err) {
    failing[p.ID] = true;
    rep.passFailed(p, authHint(*err));
    return;
  }
  bool quiet = targeted && r.Planned == 0 && r.Errors.empty() && !failing[p.ID];
  failing[p.ID] = !r.Errors.empty();
  if (!quiet) rep.result(p, r);
}

base::Status printPlan(const base::Context& ctx, std::ostream& out, filesync::RemoteFS& api, const filesync::Store& s,
                       const filesync::Pair& p) {
  filesync::LocalWalk local = TRY(filesync::WalkLocal(p.Local));
  filesync::Snapshot remote = TRY(filesync::WalkRemote(ctx, api, p.Remote));
  filesync::Store::LoadedBaseline base = TRY(s.LoadBaseline(p.ID));
  std::vector<filesync::Action> plan = filesync::Plan(local.Nodes, remote, base.Rows, !base.Found, base::Now());
  out << fmt::format("{}  {} <-> {}\n", p.ID, p.Local, p.Remote);
  if (!base.Found) out << "  (first run - both sides are merged and nothing is deleted)\n";
  for (const filesync::Action& a : plan) out << fmt::format("  {:<14} {}  ({})\n", a.Kind, a.Rel, a.Reason);
  if (plan.empty()) out << "  already in step\n";
  out << std::flush;
  return base::Ok();
}

std::shared_ptr<CLI::App> syncCmd(CommandRun& run) {
  auto group = std::make_shared<CLI::App>("Keep a local folder in step with a folder on the server", "sync");
  auto st = std::make_shared<syncGroup>();
  group->footer(kGroupHelp);
  group->require_subcommand(0, 1);
  serverFlags(*group, st->opts);
  st->opts.tls.persistentFlagOn(*group);
  group->add_option("--lang", st->lang,
                    "language of the messages in --json output, e.g. tr (default: $TAVMO_LANG, else the account's "
                    "language on the server, else English; a language a language pack on the server adds works too)");
  helpWhenAlone(group.get(), run);

  CLI::App* add = leaf(*group, *st, "add <local-folder> <adapter://remote/path>",
                       "Pair a local folder (or, with --file, a single file) with the server",
                       "The pair gets an id; `tavmo sync run` syncs it. Nothing is transferred now.");
  add->add_option("--account", st->account, "label recording which signed-in server this pair belongs to");
  add->add_flag("--file", st->file, "pair a single file instead of a folder");
  add->callback([st, &run] { run.fn = [st](std::ostream& out, std::ostream&) { return runAdd(*st, out); }; });

  CLI::App* list = leaf(*group, *st, "list", "Show the configured folder pairs", "");
  list->add_flag("--json", st->json, "print the pairs as JSON");
  list->callback([st, &run] { run.fn = [st](std::ostream& out, std::ostream&) { return runList(*st, out); }; });

  CLI::App* move = leaf(*group, *st, "move <pair-id> <new-local-path>",
                        "Repoint a pair at a folder that moved (its sync history moves with it)",
                        "Move or rename the folder first, then tell the pair where it is now; the next run is an "
                        "ordinary\nincremental one instead of a first run.");
  move->callback([st, &run] { run.fn = [st](std::ostream& out, std::ostream&) { return runMove(*st, out); }; });

  CLI::App* remove = leaf(*group, *st, "remove <pair-id>", "Stop syncing a pair (files on both sides are left alone)",
                          "The pair and its sync history are forgotten; no file is deleted on either side.");
  remove->callback([st, &run] { run.fn = [st](std::ostream& out, std::ostream&) { return runRemove(*st, out); }; });

  CLI::App* runCmd = leaf(*group, *st, "run", "Sync every pair once, or keep syncing with --watch", kRunHelp);
  syncRunFlags& f = st->run;
  runCmd->add_flag("--json", f.json,
                   "print one JSON event per line on stdout instead of the plain lines (for programs: the desktop app)");
  runCmd->add_option("--pair", f.pair, "sync only this pair");
  runCmd->add_option("--account", f.account, "sync only pairs recorded against this account");
  runCmd->add_flag("--dry-run", f.dryRun, "show what would happen without changing anything");
  runCmd->add_option("--watch", f.watch,
                     "keep running; the safety-net check of every pair runs at this interval (e.g. 30s)")
      ->default_str("0s")
      ->type_name("DURATION");
  runCmd->add_flag("--live", f.live,
                   "with --watch: sync changes as they happen (server change stream + local file-system events); "
                   "false = interval checks only (--live=false)")
      ->default_str("true");
  runCmd->add_flag("--quiet", f.quiet, "print only the summary line per pair (progress lines still print)");
  runCmd->add_option("--transfers", f.transfers,
                     "concurrent uploads/downloads per pair (0 = default 4, 1 = fully serial)");
  runCmd->add_option("--limit-down", f.limitDown,
                     "cap downloads at this many KiB/s, all transfers together (0 = no limit)");
  runCmd->add_option("--limit-up", f.limitUp, "cap uploads at this many KiB/s, all transfers together (0 = no limit)");
  runCmd->add_option("--window", f.window, "only sync between these local times, e.g. 22:00-07:00 (may wrap midnight)");
  runCmd->add_option("--watch-max", f.watchMax,
                     "with --watch, the longest wait between walks of a quiet pair on a server that cannot report "
                     "changes")
      ->default_str("5m0s")
      ->type_name("DURATION");
  runCmd->add_option("--full-every", f.fullEvery,
                     "with --watch, walk every pair at least this often even when nothing seems to change (0 = never)")
      ->default_str("30m0s")
      ->type_name("DURATION");
  runCmd->callback([st, &run] {
    run.fn = [st](std::ostream& out, std::ostream& err) -> base::Status {
      const base::Context ctx = clientContext();
      syncReporter rep(st->run.json, srvtext::Pick({langWant(st->lang)}), out, err);
      base::Status done = runSync(ctx, *st, rep, out, err);
      if (done) return done;
      return base::Fail(rep.fatal(done.error()));
    };
  });

  CLI::App* confirm = leaf(*group, *st, "confirm <pair-id>",
                           "Send the items a pair is holding for a decision to the server", kConfirmHelp);
  confirm->callback([st, &run] { run.fn = [st](std::ostream& out, std::ostream&) { return runConfirm(*st, out); }; });

  CLI::App* discard = leaf(*group, *st, "discard <pair-id>",
                           "Delete from this computer the held files the server still has a copy of", kDiscardHelp);
  discard->add_flag("--json", st->json,
                    "print one JSON event per line on stdout instead of the plain lines (for programs: the desktop app)");
  discard->callback(
      [st, &run] { run.fn = [st](std::ostream& out, std::ostream& err) { return runDiscard(*st, out, err); }; });

  CLI::App* window = leaf(*group, *st, "window [HH:MM-HH:MM]",
                          "Check a sync window (--window of `sync run`) and say when it opens and closes", kWindowHelp);
  window->add_flag("--json", st->json, "print the answer as JSON");
  window->callback([st, &run] { run.fn = [st](std::ostream& out, std::ostream&) { return runWindow(*st, out); }; });
  return group;
}

}  // namespace tavmo::cmd
