#include "cmd/tavmo/sync_report.h"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "cmd/filesync/lock.h"
#include "cmd/tavmo/root.h"
#include "kit/version/version.h"

namespace tavmo::cmd {

namespace {

constexpr base::Duration kLanguageAsk = std::chrono::seconds(10);

std::string num(std::string_view lang, int64_t n) { return srvtext::Number(lang, n); }

int64_t wholeSeconds(base::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// The pass summary of every "pass" event.
std::map<std::string, paramValue> summaryOf(const filesync::Result& r) {
  return {{"planned", int64_t{r.Planned}},
          {"applied", int64_t{r.Applied}},
          {"uploaded", int64_t{r.Uploaded}},
          {"downloaded", int64_t{r.Downloaded}},
          {"removed_here", int64_t{r.DeletedLocal}},
          {"removed_server", int64_t{r.DeletedRemot}},
          {"conflicts", int64_t{r.Conflicts}},
          {"identical", int64_t{r.Identical}},
          {"held", int64_t{r.Held}},
          {"failed", static_cast<int64_t>(r.Errors.size())},
          {"duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(r.Duration).count()},
          {"full", r.Full}};
}

// The plain text of a kept discard item's reason.
std::string_view keptText(std::string_view reason) {
  if (reason == "no_copy") return "the server has no identical copy of it";
  if (reason == "changed") return "it changed after it was held";
  if (reason == "unchecked") return "the server could not be asked whether it has a copy";
  if (reason == "failed") return "it could not be deleted";
  if (reason == "synced") return "it is in step with the server now";
  return reason;
}

// The name event of a report: its event, params and variables.
syncEvent nameEvent(const std::string& pair, const filesync::NameReport& n) {
  syncEvent ev;
  ev.Event = n.Reason == "synced_as" ? "note" : "error";
  ev.Pair = pair;
  ev.Code = "pass.name." + n.Reason;
  ev.Params = {{"name", n.Rel}, {"reason", n.Reason}};
  if (n.Reason == "taken" || n.Reason == "synced_as") {
    ev.Params["local"] = n.Other;
  } else if (n.Reason != "server_refuses" && !n.Other.empty()) {
    ev.Params["other"] = n.Other;
  }
  if (!n.Why.empty()) ev.Params["why"] = n.Why;
  ev.vars = {{"name", n.Rel}, {"local", n.Other}, {"other", n.Other}};
  return ev;
}

}  // namespace

// ---- errors ----

base::Error newPairsBusyError(std::vector<std::string> ids) {
  std::string count = ids.size() == 1 ? "1 pair was" : fmt::format("{} pairs were", ids.size());
  std::string text = fmt::format(
      "{} not synced ({}): another tavmo on this computer is syncing {} - run again once that one has stopped (in the "
      "desktop app: Pause sync, or quit it)",
      count, base::Join(ids, ", "), ids.size() == 1 ? "it" : "them");
  return base::Error(std::move(text)).WithPayload(pairsBusyError{std::move(ids)});
}

base::Error newPairsReadError(const base::Error& cause) {
  return base::Wrap(cause, "re-read pairs").WithPayload(pairsReadError{});
}

// ---- texts ----

std::string syncText(std::string_view lang, std::string_view code, std::optional<int64_t> count,
                     const srvtext::Vars& vars) {
  std::string key = "server.sync." + std::string(code);
  if (!count) return srvtext::Text(lang, key, vars);
  srvtext::Vars all{{"count", num(lang, *count)}};
  for (const auto& [k, v] : vars) all[k] = v;
  return srvtext::Plural(lang, key, *count, all);
}

std::string langWant(std::string_view flag) {
  std::string_view f = base::TrimSpace(flag);
  if (!f.empty()) return std::string(f);
  const char* env = std::getenv("TAVMO_LANG");
  return env ? std::string(base::TrimSpace(env)) : std::string();
}

std::vector<std::string> packCandidates(std::string_view lang) {
  std::string s = base::ReplaceAll(base::ToLower(base::TrimSpace(lang)), "_", "-");
  if (s.empty()) return {};
  std::vector<std::string> out{s};
  if (size_t dash = s.find('-'); dash != std::string::npos && dash > 0) out.push_back(s.substr(0, dash));
  return out;
}

std::string syncLanguage(const base::Context& ctx, std::string_view want, const cliclient::Client* c) {
  std::vector<std::string> candidates;
  if (!want.empty()) {
    candidates.emplace_back(want);
  } else if (c != nullptr) {
    auto [ask, cancel] = base::WithTimeout(ctx, kLanguageAsk);
    auto account = c->AccountLanguage(ask);
    cancel();
    if (account && !account->empty()) candidates.push_back(*account);
  }
  for (const std::string& cand : candidates) {
    if (std::string r = srvtext::Resolve(cand); !r.empty()) return r;
    if (c == nullptr) continue;
    for (const std::string& code : packCandidates(cand)) {
      auto [ask, cancel] = base::WithTimeout(ctx, kLanguageAsk);
      auto pack = c->UILocale(ask, code);
      cancel();
      if (!pack || !*pack || (*pack)->empty()) continue;
      srvtext::SetPacks(std::make_shared<srvtext::StaticPacks>(
          std::map<std::string, std::map<std::string, std::string>>{{code, std::move(**pack)}}));
      if (std::string r = srvtext::Resolve(cand); !r.empty()) return r;
    }
  }
  return srvtext::Pick({});
}

// ---- events ----

std::string eventJSON(const syncEvent& ev) {
  nlohmann::ordered_json j;
  j["event"] = ev.Event;
  if (!ev.Pair.empty()) j["pair"] = ev.Pair;
  j["code"] = ev.Code;
  if (!ev.Params.empty()) {
    nlohmann::ordered_json p = nlohmann::ordered_json::object();
    for (const auto& [k, v] : ev.Params) {
      std::visit([&](const auto& x) { p[k] = x; }, v);
    }
    j["params"] = std::move(p);
  }
  j["message"] = ev.Message;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void syncReporter::emit(bool toErr, const std::string& plain, syncEvent ev) {
  std::lock_guard lock(mu_);
  if (asJSON_) {
    ev.Message = syncText(lang_, ev.Code, ev.count, ev.vars);
    out_ << eventJSON(ev) << '\n' << std::flush;
    return;
  }
  if (plain.empty()) return;
  std::ostream& to = toErr ? err_ : out_;
  to << plain << '\n' << std::flush;
}

void syncReporter::hello() {
  syncEvent ev{"hello", "", "hello"};
  std::string v(version::Version());
  ev.Params = {{"protocol", int64_t{1}}, {"version", v}, {"lang", lang_}};
  ev.vars = {{"version", v}};
  emit(false, "", std::move(ev));
}

void syncReporter::progress(const std::string& pair, const filesync::ProgressEvent& p) {
  syncEvent ev{"progress", pair};
  ev.Params["phase"] = p.Phase;
  if (p.Phase == "inventory") {
    ev.Params["here"] = int64_t{p.Here};
    if (!p.Listing) {
      ev.Code = "progress.inventory";
      ev.count = p.Here;
    } else {
      ev.Code = p.Here > 0 ? "progress.listing_here" : "progress.listing";
      ev.Params["listed"] = int64_t{p.Listed};
      ev.Params["folders"] = int64_t{p.ListedFolders};
      ev.count = p.Listed;
      if (p.Here > 0) ev.vars["here"] = num(lang_, p.Here);
    }
  } else if (p.Phase == "plan") {
    ev.Code = "progress.plan";
    ev.Params["total"] = int64_t{p.Total};
    ev.count = p.Total;
  } else if (p.Phase == "transfer" || p.Phase == "settling") {
    ev.Params["done"] = int64_t{p.Done};
    ev.Params["total"] = int64_t{p.Total};
    ev.vars = {{"done", num(lang_, p.Done)}, {"total", num(lang_, p.Total)}};
    if (p.Phase == "settling") {
      ev.Code = "progress.settling";
    } else if (p.BytesTotal <= 0) {
      ev.Code = "progress.transfer";
    } else {
      ev.Code = p.HasETA ? "progress.transfer_eta" : "progress.transfer_bytes";
      ev.Params["bytes_done"] = p.BytesDone;
      ev.Params["bytes_total"] = p.BytesTotal;
      ev.vars["bytes"] = srvtext::Bytes(lang_, p.BytesDone);
      ev.vars["size"] = srvtext::Bytes(lang_, p.BytesTotal);
      if (p.HasETA) {
        ev.Params["eta_seconds"] = wholeSeconds(p.ETA);
        ev.vars["wait"] = duration(p.ETA);
      }
    }
  } else if (p.Phase == "hold") {
    ev.Event = "hold";
    ev.Code = "hold";
    ev.Params["count"] = int64_t{p.Held};
    ev.count = p.Held;
  } else {
    return;
  }
  emit(false, "", std::move(ev));
}

void syncReporter::result(const filesync::Pair& p, const filesync::Result& r) {
  if (!asJSON_) {
    std::lock_guard lock(mu_);
    writeResult(out_, err_, p.ID, r);
    return;
  }
  const int64_t failed = static_cast<int64_t>(r.Errors.size());
  syncEvent sum{"pass", p.ID};
  sum.Params = summaryOf(r);
  if (r.Planned == 0 && failed == 0 && r.Held == 0) {
    sum.Code = "pass.in_step";
  } else {
    sum.Code = failed > 0 ? "pass.done_failed" : "pass.done";
    sum.count = r.Planned;
    sum.vars = {{"done", num(lang_, r.Applied)}};
    if (failed > 0) sum.vars["failed"] = num(lang_, failed);
  }
  emit(false, "", std::move(sum));
  for (const std::string& e : r.Errors) {
    syncEvent ev{"error", p.ID, "pass.action_failed"};
    ev.Params = {{"error", e}};
    ev.vars = {{"error", e}};
    emit(false, "", std::move(ev));
  }
  for (const filesync::NameReport& n : r.Names) emit(false, "", nameEvent(p.ID, n));
  for (const std::string& raced : r.Raced) {
    syncEvent ev{"note", p.ID, "pass.raced"};
    ev.Params = {{"detail", raced}};
    ev.vars = {{"name", raced}};
    emit(false, "", std::move(ev));
  }
  if (!r.Skipped.empty()) {
    syncEvent ev{"note", p.ID, "pass.skipped"};
    ev.Params = {{"count", static_cast<int64_t>(r.Skipped.size())}, {"example", r.Skipped.front()}};
    ev.count = static_cast<int64_t>(r.Skipped.size());
    ev.vars = {{"name", r.Skipped.front()}};
    emit(false, "", std::move(ev));
  }
  if (r.DeletedLocal >= 1) {
    syncEvent ev{"note", p.ID, "pass.removed"};
    ev.Params = {{"count", int64_t{r.DeletedLocal}}};
    ev.count = r.DeletedLocal;
    emit(false, "", std::move(ev));
  }
}

void writeResult(std::ostream& out, std::ostream& err, const std::string& id, const filesync::Result& r) {
  if (r.Planned > 0 || !r.Errors.empty() || r.Held > 0) {
    std::string line = fmt::format("{}: {}/{} done - {} up, {} down, {} removed here, {} removed on the server", id,
                                   r.Applied, r.Planned, r.Uploaded, r.Downloaded, r.DeletedLocal, r.DeletedRemot);
    if (r.Conflicts > 0) line += fmt::format(", {} kept as both versions", r.Conflicts);
    if (r.Identical > 0) line += fmt::format(", {} already identical", r.Identical);
    if (r.Held > 0) line += fmt::format(", {} held for a decision", r.Held);
    if (!r.Errors.empty()) line += fmt::format(", {} failed", r.Errors.size());
    auto ms = std::chrono::round<std::chrono::milliseconds>(r.Duration);
    out << line << "  (" << base::FormatDuration(ms) << ")\n";
  } else {
    out << id << ": already in step\n";
  }
  for (const std::string& e : r.Errors) err << id << ": ! " << e << "\n";
  for (const filesync::NameReport& n : r.Names) {
    std::string text = syncText("en", "pass.name." + n.Reason, std::nullopt,
                                {{"name", n.Rel}, {"local", n.Other}, {"other", n.Other}});
    if (n.Reason == "synced_as") {
      out << id << ": note: " << text << "\n";
    } else {
      err << id << ": ! " << text << "\n";
    }
  }
  for (const std::string& raced : r.Raced) out << id << ": ~ " << raced << " - both versions are kept on the next pass\n";
  if (!r.Skipped.empty()) {
    err << fmt::format("{}: note: skipped {} unreadable or non-regular item(s), e.g. {}\n", id, r.Skipped.size(),
                       r.Skipped.front());
  }
  if (r.DeletedLocal >= 1) {
    out << fmt::format(
        "{}: {} item(s) deleted here because they were deleted on the server - restore them from the server's trash\n",
        id, r.DeletedLocal);
  }
  out << std::flush;
  err << std::flush;
}

std::string lockBusyDetail(const base::Error& err) {
  if (const filesync::BusyError* b = base::As<filesync::BusyError>(err)) return b->Error();
  return err.message();
}

void syncReporter::discardResult(const std::string& pair, const filesync::DiscardResult& d) {
  for (const filesync::DiscardItem& item : d.Deleted) {
    syncEvent ev{"discard", pair, "discard.deleted"};
    ev.Params = {{"path", item.Rel}, {"where", item.Where}};
    ev.vars = {{"path", item.Rel}, {"where", item.Where}};
    emit(false, "", std::move(ev));
  }
  for (const filesync::DiscardItem& item : d.Kept) {
    syncEvent ev{"discard", pair, "discard.kept_" + item.Reason};
    ev.Params = {{"path", item.Rel}, {"reason", item.Reason}};
    if (!item.Err.empty()) ev.Params["error"] = item.Err;
    ev.vars = {{"path", item.Rel}, {"error", item.Err}};
    std::string line = fmt::format("  {} - {}", item.Rel, keptText(item.Reason));
    if (!item.Err.empty()) line += ": " + item.Err;
    emit(false, line, std::move(ev));
  }
  syncEvent done{"discard", pair, "discard.done"};
  done.Params = {{"deleted", static_cast<int64_t>(d.Deleted.size())},
                 {"kept", static_cast<int64_t>(d.Kept.size())},
                 {"still_held", int64_t{d.StillHeld}}};
  done.count = static_cast<int64_t>(d.Deleted.size());
  done.vars = {{"kept", num(lang_, static_cast<int64_t>(d.Kept.size()))}, {"held", num(lang_, d.StillHeld)}};
  std::string line = fmt::format(
      "{}: deleted {} held file(s) from this computer - the server holds an identical copy of each", pair,
      d.Deleted.size());
  if (d.StillHeld > 0) line += fmt::format("; {} item(s) stay here and are still held (above: why)", d.StillHeld);
  emit(false, line + ".", std::move(done));
}

void syncReporter::passFailed(const filesync::Pair& p, const base::Error& err) {
  syncEvent ev{"error", p.ID, "pass.failed"};
  ev.Params = {{"error", err.message()}};
  ev.vars = {{"error", err.message()}};
  emit(true, p.ID + ": " + err.message(), std::move(ev));
}

void syncReporter::lockBusy(bool toErr, const std::string& pair, const base::Error& err) {
  std::string detail = lockBusyDetail(err);
  syncEvent ev{"lock", pair, "lock.busy"};
  ev.Params = {{"state", std::string("busy")}, {"detail", detail}};
  emit(toErr, pair + ": lock: busy - " + detail, std::move(ev));
}

void syncReporter::lockFailed(const std::string& pair, const std::string& text) {
  syncEvent ev{"error", pair, "lock.failed"};
  ev.Params = {{"error", text}};
  ev.vars = {{"error", text}};
  emit(true, pair + ": " + text, std::move(ev));
}

void syncReporter::local(const std::string& pair, const std::optional<base::Error>& err, base::Duration poll) {
  syncEvent ev{"local", pair};
  if (!err) {
    ev.Code = "local.watched";
    ev.Params = {{"state", std::string("watched")}};
    emit(false, pair + ": local: watched", std::move(ev));
    return;
  }
  const std::string secs = std::to_string(wholeSeconds(poll));
  if (base::Is(*err, errTooLargeToWatch)) {
    std::string detail = err->message();
    const std::string prefix = std::string(errTooLargeToWatch.message()) + ": ";
    if (detail.starts_with(prefix)) detail = detail.substr(prefix.size());
    ev.Code = "local.too_large";
    ev.Params = {{"state", std::string("too-large")}, {"detail", detail}, {"interval_seconds", wholeSeconds(poll)}};
    ev.vars = {{"seconds", secs}};
    emit(false, pair + ": local: poll-only - too-large - " + detail, std::move(ev));
    return;
  }
  ev.Code = "local.unavailable";
  ev.Params = {{"state", std::string("unavailable")}, {"detail", err->message()}, {"interval_seconds", wholeSeconds(poll)}};
  ev.vars = {{"seconds", secs}, {"error", err->message()}};
  emit(false, pair + ": local: poll-only - unavailable - " + err->message(), std::move(ev));
}

void syncReporter::live(const std::string& state, const std::string& detail, base::Duration poll) {
  syncEvent ev{"live", ""};
  ev.Code = state == "connected" ? "live.connected" : state == "polling" ? "live.polling" : "live.offline";
  ev.Params = {{"state", state}, {"detail", detail}, {"interval_seconds", wholeSeconds(poll)}};
  ev.vars = {{"seconds", std::to_string(wholeSeconds(poll))}};
  emit(false, "live: " + state + " - " + detail, std::move(ev));
}

void syncReporter::liveOff(base::Duration poll) {
  syncEvent ev{"live", "", "live.off"};
  ev.Params = {{"state", std::string("polling")}, {"interval_seconds", wholeSeconds(poll)}};
  ev.vars = {{"seconds", std::to_string(wholeSeconds(poll))}};
  emit(false, "live: polling - changes are found by the interval poll only", std::move(ev));
}

void syncReporter::window(const std::string& code, const syncWindow& w, base::Time now) {
  syncEvent ev{"window", ""};
  std::string plain;
  if (code == "window.waiting") {
    plain = "sync: waiting for the sync window " + w.String();
  } else if (code == "window.closed") {
    plain = "sync: the sync window " + w.String() + " closed; the rest continues when it opens";
  } else {
    plain = "sync: outside the sync window " + w.String() + "; nothing was done";
  }
  ev.Code = code == "window.waiting" || code == "window.closed" ? code : "window.outside";
  ev.Params = {{"window", w.String()},
               {"start", clockText(w.start)},
               {"end", clockText(w.end)},
               {"opens_at", localRFC3339(w.opensAfter(now))}};
  ev.vars = {{"window", w.String()}};
  emit(false, plain, std::move(ev));
}

base::Error syncReporter::fatal(const base::Error& err) {
  if (!asJSON_ || base::As<reportedError>(err) != nullptr) return err;
  const std::string text = err.message();
  syncEvent ev{"fatal", ""};
  ev.Params = {{"error", text}, {"exit", int64_t{exitCodeOf(err)}}};
  ev.vars = {{"error", text}};
  const windowError* we = base::As<windowError>(err);
  if (base::Is(err, errSignedOut)) {
    ev.Code = "signed_out";
    ev.vars.clear();
  } else if (const pairsBusyError* busy = base::As<pairsBusyError>(err)) {
    ev.Code = "pairs_busy";
    ev.vars.clear();
    ev.count = static_cast<int64_t>(busy->ids.size());
    ev.Params["pairs"] = busy->ids;
  } else if (base::Is(err, errNoPairs)) {
    ev.Code = "no_pairs";
    ev.vars.clear();
  } else if (we != nullptr) {
    ev.Code = we->empty ? "window.empty" : "window.bad";
    ev.Params["input"] = we->input;
    ev.vars = {{"input", we->input}};
  } else if (base::As<pairsReadError>(err) != nullptr) {
    ev.Code = "pairs_unreadable";
    const base::Error* cause = err.cause();
    while (cause != nullptr && base::As<pairsReadError>(*cause) != nullptr) cause = cause->cause();
    ev.vars = {{"error", cause != nullptr ? cause->message() : text}};
  } else {
    ev.Code = "fatal";
  }
  emit(false, "", std::move(ev));
  return markReported(err);
}

std::string syncReporter::duration(base::Duration d) const {
  const int64_t ns = d.count();
  const int64_t minute = std::chrono::nanoseconds(std::chrono::minutes(1)).count();
  // Rounded to the nearest minute, halves away from zero.
  int64_t rm = ns >= 0 ? (ns + minute / 2) / minute : -((-ns + minute / 2) / minute);
  if (rm < 60 && d < std::chrono::seconds(60)) {
    return syncText(lang_, "time.seconds", std::nullopt, {{"seconds", std::to_string(wholeSeconds(d))}});
  }
  if (rm < 60) return syncText(lang_, "time.minutes", std::nullopt, {{"minutes", std::to_string(rm)}});
  return syncText(lang_, "time.hours", std::nullopt,
                  {{"hours", std::to_string(rm / 60)}, {"minutes", std::to_string(rm % 60)}});
}

}  // namespace tavmo::cmd
