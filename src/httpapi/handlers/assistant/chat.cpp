#include "httpapi/handlers/assistant/chat.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "catalogue/db/store.h"
#include "catalogue/model/accounts.h"
#include "content/assistant/loop.h"
#include "edge/apierr/apierr.h"
#include "edge/clientip/clientip.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "httpapi/handlers/kit/perm_guards.h"
#include "httpapi/handlers/kit/route_guards.h"
#include "lib/crypto/random.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"
#include "signin/audit/audit.h"
#include "signin/auth/token.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::assistant {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr int64_t kChatBodyLimit = 1 << 20;
constexpr std::string_view kPrefsDoc = "assistant";
constexpr int64_t kHourMs = 3600000;
constexpr int kListMax = 100;

void internalError(http::ResponseWriter& w, const http::Request& r, const base::Error& err) {
  kit::WriteError(w, r, 500, "internal_error", {}, {"detail", err.message()});
}

size_t runes(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

ojson entryOf(const model::AssistantConversation& c) {
  return ojson{{"id", c.ID}, {"title", c.Title}, {"created_ms", c.CreatedMs}, {"updated_ms", c.UpdatedMs}};
}

ojson viewJSON(const assistantConv& conv, const model::AssistantConversation& row, std::string_view lang) {
  ojson j = conv.view(row, lang);
  return j;
}

}  // namespace

// ---- the event stream -------------------------------------------------------------------

assistantSSE::assistantSSE(http::ResponseWriter& w, std::function<void()> onGone)
    : w_(w), onGone_(std::move(onGone)) {}

bool assistantSSE::closed() const {
  std::lock_guard l(mu_);
  return closed_;
}

void assistantSSE::send(std::string_view event, const ojson& value) {
  std::string data;
  try {
    data = value.dump(-1, ' ', false, ojson::error_handler_t::replace);
  } catch (const std::exception&) {
    return;
  }
  std::string frame = "event: " + std::string(event) + "\ndata: " + data + "\n\n";
  std::function<void()> gone;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    auto st = w_.Write(frame);
    if (st) st = http::Flush(w_);
    if (!st) {
      closed_ = true;
      gone = std::move(onGone_);
    }
  }
  if (gone) gone();
}

std::unique_ptr<assistantSSE> newAssistantSSE(http::ResponseWriter& w, std::function<void()> onGone) {
  w.Header().Set("Content-Type", "text/event-stream; charset=utf-8");
  w.Header().Set("Cache-Control", "no-cache, no-transform");
  w.Header().Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);
  (void)http::Flush(w);
  return std::make_unique<assistantSSE>(w, std::move(onGone));
}

// ---- closing calls and the undone note ------------------------------------------------

void closeBatch(assistantConv& conv, llm::Batch b, std::string_view reason) {
  std::string_view never = reason == "moved_on" ? kNotRunMovedOn : kNotRunStopped;
  for (size_t i = b.Results.size(); i < b.Calls.size(); ++i) {
    const llm::ToolCall& c = b.Calls[i];
    std::string_view text = never;
    if (assistantStep* s = conv.step(c.ID)) {
      if (s->Status == kStepDone) {
        text = kResultLost;
      } else if (s->Status == kStepRunning || s->Status == kStepWaiting) {
        s->Status = std::string(kStepNotRun);
      }
    }
    llm::Part p;
    p.Kind = llm::PartKind::kToolResult;
    p.IsError = true;
    p.CallID = c.ID;
    p.Tool = c.Name;
    p.Text = std::string(text);
    b.Results.push_back(std::move(p));
  }
  conv.Messages.push_back(llm::Message{llm::Role::kUser, std::move(b.Results)});
}

void closeDangling(assistantConv& conv) {
  if (conv.Pending || conv.Messages.empty()) return;
  const llm::Message& last = conv.Messages.back();
  if (last.Role != llm::Role::kAssistant) return;
  llm::Batch b;
  b.Calls = last.ToolCalls();
  if (!b.Calls.empty()) closeBatch(conv, std::move(b), "stopped");
}

std::string undoneNote(assistantConv& conv) {
  if (conv.Undone.empty()) return {};
  std::vector<std::string> lines;
  for (int64_t id : conv.Undone) {
    const assistantStep* s = conv.stepByID(id);
    if (s == nullptr) continue;
    std::string line = "- " + s->Tool + " " + s->Target;
    if (!s->To.empty()) line += " -> " + s->To;
    lines.push_back(std::move(line));
  }
  conv.Undone.clear();
  if (lines.empty()) return {};
  return "Since your last answer the person undid these steps of yours; things are back where they were:\n" +
         base::Join(lines, "\n");
}

int64_t convID(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

// ---- the gate ---------------------------------------------------------------------------

int64_t Assistant::nowMillis() const {
  base::Time t = Now ? Now() : base::Now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string Assistant::personState(const assistantLoaded& l) {
  if (l.Settings.HideButton) return std::string(llm::kStateOff);
  return std::string(l.State());
}

bool Assistant::permitted(const base::Context& ctx) const {
  if (auth::UserFrom(ctx) == nullptr) return false;
  if (const model::APIToken* t = auth::TokenFrom(ctx); t != nullptr && t->IsApp()) return false;
  if (!ACL) return true;
  return kit::CallerCan(ctx, ACL.get(), "ai.assistant");
}

std::optional<Assistant::gated> Assistant::gate(http::ResponseWriter& w, http::Request& r, bool mustBeOn) const {
  const model::User* user = auth::UserFrom(r.Context());
  if (user == nullptr) {
    kit::WriteErrorText(w, 401, "unauthorized");
    return std::nullopt;
  }
  if (kit::deniedToApp(w, r)) return std::nullopt;
  gated g{user, Config->Load(r.Context())};
  if (mustBeOn) {
    std::string state = personState(g.loaded);
    if (state == llm::kStateOn) {
      if (ACL && !kit::RequirePerm(w, r, ACL.get(), "ai.assistant")) return std::nullopt;
    } else if (state == llm::kStateNotConfigured) {
      kit::WriteError(w, r, 404, "assistant_not_configured");
      return std::nullopt;
    } else {
      kit::WriteError(w, r, 404, "assistant_off");
      return std::nullopt;
    }
  }
  return g;
}

bool Assistant::confirmAll(const base::Context& ctx, int64_t user) const {
  auto doc = Store->GetUserPrefs(ctx, user, kPrefsDoc);
  if (!doc) return false;
  json j = json::parse(*doc, nullptr, false);
  if (!j.is_object()) return false;
  auto it = j.find("confirm_all");
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

bool Assistant::allow(http::ResponseWriter& w, const http::Request& r, int64_t user, const assistantLoaded& l) {
  if (Limiter.Allow(user, static_cast<int>(l.Settings.RequestsPerMinute)).first) return true;
  kit::WriteError(w, r, 429, "assistant_busy");
  return false;
}

json Assistant::Capability(const base::Context& ctx) const {
  assistantLoaded l = Config->Load(ctx);
  std::string state = personState(l);
  bool may = permitted(ctx);
  return json{{"state", state}, {"permitted", may}, {"button", may && state == llm::kStateOn}};
}

// ---- retention --------------------------------------------------------------------------

void Assistant::Sweep(const base::Context& ctx) {
  assistantLoaded l = Config->Load(ctx);
  if (l.Settings.RetentionDays <= 0) return;
  int64_t now = nowMillis();
  int64_t before = now - l.Settings.RetentionDays * 24 * kHourMs;
  if (auto st = Store->DeleteAssistantConversationsBefore(ctx, before); !st) {
    base::DefaultLogger().Warn("assistant: retention sweep failed", {{"err", st.error()}});
  }
  lastSweep_.store(now);
}

void Assistant::maybeSweep(const base::Context& ctx) {
  if (nowMillis() - lastSweep_.load() >= kHourMs) Sweep(ctx);
}

void Assistant::RunRetention(const base::Context& root) {
  do {
    Sweep(root);
  } while (base::Sleep(root, std::chrono::hours(1)));
}

// ---- conversations ----------------------------------------------------------------------

std::unique_lock<std::mutex> Assistant::lock(int64_t id) {
  std::shared_ptr<std::mutex> m;
  {
    std::lock_guard l(locksMu_);
    auto& slot = locks_[id];
    if (!slot) slot = std::make_shared<std::mutex>();
    m = slot;
  }
  // The map never drops an entry, so the mutex outlives the lock.
  return std::unique_lock<std::mutex>(*m);
}

std::optional<std::pair<model::AssistantConversation, assistantConv>> Assistant::load(http::ResponseWriter& w,
                                                                                     const http::Request& r,
                                                                                     int64_t user, int64_t id) {
  auto row = Store->GetAssistantConversation(r.Context(), user, id);
  if (!row) {
    internalError(w, r, row.error());
    return std::nullopt;
  }
  if (!*row) {
    kit::WriteError(w, r, 404, "assistant_not_found");
    return std::nullopt;
  }
  auto conv = parseAssistantConv((*row)->State);
  if (!conv) {
    internalError(w, r, conv.error());
    return std::nullopt;
  }
  return std::make_pair(std::move(**row), std::move(*conv));
}

base::Result<model::AssistantConversation> Assistant::create(const base::Context& ctx, const model::User& user,
                                                             std::string_view lang, std::string_view message) {
  assistantLoaded l = Config->Load(ctx);
  assistantConv conv;
  conv.V = 1;
  conv.System = assistantSystemPrompt(user, lang, Now ? Now() : base::Now());
  conv.Provider = l.Settings.Provider;
  conv.Model = l.Settings.Model;
  auto key = TRY(crypto::RandomBytes(16));
  model::AssistantConversation row;
  row.UserID = user.ID;
  row.Key = base::HexEncode(key);
  row.Title = assistantTitle(message);
  row.State = conv.encode();
  row.CreatedMs = row.UpdatedMs = nowMillis();
  return Store->CreateAssistantConversation(ctx, row);
}

bool Assistant::save(const base::Context& ctx, model::AssistantConversation& row, const assistantConv& conv) {
  row.State = conv.encode();
  row.UpdatedMs = nowMillis();
  auto ok = Store->UpdateAssistantConversation(ctx, row, row.Rev);
  if (!ok) {
    base::DefaultLogger().Warn("assistant: conversation not saved", {{"err", ok.error()}});
    return false;
  }
  return *ok;
}

void Assistant::Me(http::ResponseWriter& w, http::Request& r) {
  auto g = gate(w, r, false);
  if (!g) return;
  const base::Context& ctx = r.Context();
  maybeSweep(ctx);
  std::string state = personState(g->loaded);
  bool may = permitted(ctx);
  ojson out{{"state", state},
            {"permitted", may},
            {"button", may && state == llm::kStateOn},
            {"retention_days", g->loaded.Settings.RetentionDays},
            {"prefs", ojson{{"confirm_all", confirmAll(ctx, g->user->ID)}}}};
  if (state == llm::kStateOn) {
    out["provider"] = g->loaded.Settings.Provider;
    out["model"] = g->loaded.Settings.Model;
  }
  kit::WriteJSON(w, 200, out);
}

void Assistant::SetPrefs(http::ResponseWriter& w, http::Request& r) {
  auto g = gate(w, r, false);
  if (!g) return;
  auto doc = kit::ReadJSONObject(r, kChatBodyLimit);
  if (!doc) {
    kit::WriteError(w, r, 400, "bad_json");
    return;
  }
  bool all = false;
  if (auto it = doc->find("confirm_all"); it != doc->end() && !it->is_null()) {
    if (!it->is_boolean()) {
      kit::WriteError(w, r, 400, "bad_json");
      return;
    }
    all = it->get<bool>();
  }
  ojson stored{{"confirm_all", all}};
  if (auto st = Store->SetUserPrefs(r.Context(), g->user->ID, kPrefsDoc, stored.dump()); !st) {
    internalError(w, r, st.error());
    return;
  }
  kit::WriteJSON(w, 200, stored);
}

void Assistant::List(http::ResponseWriter& w, http::Request& r) {
  auto g = gate(w, r, true);
  if (!g) return;
  maybeSweep(r.Context());
  auto rows = Store->ListAssistantConversations(r.Context(), g->user->ID, kListMax);
  if (!rows) {
    internalError(w, r, rows.error());
    return;
  }
  ojson list = ojson::array();
  for (const auto& c : *rows) list.push_back(entryOf(c));
  kit::WriteJSON(w, 200, ojson{{"conversations", std::move(list)}});
}

void Assistant::Get(http::ResponseWriter& w, http::Request& r) {
  auto g = gate(w, r, true);
  if (!g) return;
  auto loaded = load(w, r, g->user->ID, convID(r.PathValue("id")));
  if (!loaded) return;
  kit::WriteJSON(w, 200, viewJSON(loaded->second, loaded->first, kit::RequestLang(r)));
}

void Assistant::Delete(http::ResponseWriter& w, http::Request& r) {
  auto g = gate(w, r, false);
  if (!g) return;
  auto gone = Store->DeleteAssistantConversation(r.Context(), g->user->ID, convID(r.PathValue("id")));
  if (!gone) {
    internalError(w, r, gone.error());
    return;
  }
  if (!*gone) {
    kit::WriteError(w, r, 404, "assistant_not_found");
    return;
  }
  w.WriteHeader(204);
}

void Assistant::DeleteAll(http::ResponseWriter& w, http::Request& r) {
  auto g = gate(w, r, false);
  if (!g) return;
  if (auto st = Store->DeleteAssistantConversations(r.Context(), g->user->ID); !st) {
    internalError(w, r, st.error());
    return;
  }
  w.WriteHeader(204);
}

// ---- chat -------------------------------------------------------------------------------

base::Result<Assistant::opened> Assistant::tools(const http::Request& r, const model::User& user,
                                                 std::string_view lang, const assistantLoaded& l) {
  AssistantCallInfo call{l.Settings.Provider, l.Settings.Model, 0};
  base::Context ctx = audit::WithAssistantCall(r.Context(), {call.provider, call.model});
  ctx = clientip::WithIP(ctx, clientip::Of(r));
  if (DoorOrigin) ctx = DoorOrigin(ctx, r);
  auto t = TRY(openAssistantTools(ctx, MCP.get(), Store.get()));
  t.box->lang = std::string(lang);
  t.box->call = call;
  t.box->confirmAll = confirmAll(ctx, user.ID);
  if (Now) t.box->now = Now;
  // The deleter runs once, when the last copy of the handle goes.
  std::shared_ptr<void> closing(nullptr, [close = t.close](void*) {
    if (close) close();
  });
  return opened{std::move(t), std::move(ctx), std::move(closing)};
}

std::optional<Assistant::opened> Assistant::openTools(http::ResponseWriter& w, const http::Request& r,
                                                      const gated& g, std::string_view lang) {
  auto o = tools(r, *g.user, lang, g.loaded);
  if (!o) {
    internalError(w, r, o.error());
    return std::nullopt;
  }
  return std::move(*o);
}

void Assistant::opened::attach(assistantConv& conv, const model::AssistantConversation& row) const {
  tools.box->conv = &conv;
  tools.box->call.conversation = row.ID;
}

void Assistant::run(const base::Context& ctx, assistantSSE& sse, AssistantToolbox& box,
                    model::AssistantConversation& row, assistantConv& conv, std::optional<llm::Batch> resume,
                    std::string_view lang, const assistantLoaded& l) {
  conv.Provider = l.Settings.Provider;
  conv.Model = l.Settings.Model;
  llm::RunResult res;
  base::Status ran = base::Ok();
  auto provider = Config->provider(l);
  if (!provider) {
    ran = base::Fail(provider.error());
  } else {
    llm::Loop loop;
    loop.Provider = *provider;
    loop.Model = l.Settings.Model;
    loop.System = conv.System;
    // The toolbox outlives the loop: the handler closes it after the run.
    loop.Tools = std::shared_ptr<llm::Toolbox>(std::shared_ptr<llm::Toolbox>{}, &box);
    loop.MaxRounds = static_cast<int>(l.Settings.MaxToolRounds);
    loop.MaxTokens = l.Settings.MaxOutputTokens;
    loop.Budget = l.Settings.MaxRequestTokens;
    loop.OnText = [&sse](std::string_view piece) { sse.send("text", ojson{{"delta", piece}}); };
    loop.OnMessage = [&conv](const llm::Message& m) { conv.Messages.push_back(m); };
    std::vector<llm::Message> history = conv.Messages;
    auto [got, st] = loop.Run(ctx, history, std::move(resume));
    res = std::move(got);
    ran = std::move(st);
    conv.Usage = conv.Usage.Add(res.Usage);
    if (!res.Model.empty()) conv.Model = res.Model;
    conv.Pending = res.Pending;
  }
  closeDangling(conv);
  std::string reason;
  if (!ran && ctx.Done()) {
    conv.note("stopped");
    reason = "stopped";
  } else if (!ran) {
    auto [message, detail] = assistantProviderWords(lang, ran.error());
    std::string line = firstLine(detail);
    conv.note("provider_failed", {{"detail", line}});
    sse.send("error", ojson{{"error", "assistant_provider"}, {"message", message}, {"detail", line}});
    reason = "error";
  } else if (res.Stop == llm::Stop::kRefusal) {
    conv.note("refusal", {{"category", res.RefusalCategory}});
    reason = "refusal";
  } else if (res.Stop == llm::Stop::kEnd || res.Stop == llm::Stop::kPending) {
    reason = std::string(llm::Name(res.Stop));
  } else {
    reason = std::string(llm::Name(res.Stop));
    conv.note(reason);
  }
  // A closed browser does not lose what the run did.
  if (!save(base::WithoutCancel(ctx), row, conv)) {
    sse.send("error", ojson{{"error", "assistant_conflict"}, {"message", apierr::Text(lang, "assistant_conflict")}});
  }
  sse.send("done", ojson{{"reason", reason}, {"conversation", viewJSON(conv, row, lang)}});
}

void Assistant::stream(http::ResponseWriter& w, opened& o, model::AssistantConversation& row, assistantConv& conv,
                       std::optional<llm::Batch> resume, std::string_view lang, const assistantLoaded& l) {
  AssistantToolbox& box = *o.tools.box;
  // A write that fails (the browser is gone) stops the run within one
  // provider read.
  auto [runCtx, cancel] = base::WithCancel(o.ctx);
  auto sse = newAssistantSSE(w, cancel);
  box.emit = [&sse](std::string_view event, const assistantStepView& v) { sse->send(event, ojson(v)); };
  sse->send("conversation", ojson{{"id", row.ID}, {"title", row.Title}});
  run(runCtx, *sse, box, row, conv, std::move(resume), lang, l);
  box.emit = nullptr;
  cancel();
}

void Assistant::Chat(http::ResponseWriter& w, http::Request& r) {
  auto g = gate(w, r, true);
  if (!g) return;
  auto doc = kit::ReadJSONObject(r, kChatBodyLimit);
  int64_t id = 0;
  std::string message;
  std::vector<std::string> paths;
  bool ok = doc.has_value();
  if (ok) {
    if (auto it = doc->find("conversation_id"); it != doc->end() && !it->is_null()) {
      ok = it->is_number_integer();
      if (ok) id = it->get<int64_t>();
    }
    if (auto it = doc->find("message"); ok && it != doc->end() && !it->is_null()) {
      ok = it->is_string();
      if (ok) message = it->get<std::string>();
    }
    if (auto it = doc->find("paths"); ok && it != doc->end() && !it->is_null()) {
      ok = it->is_array();
      for (size_t i = 0; ok && i < it->size(); ++i) {
        ok = (*it)[i].is_string();
        if (ok) paths.push_back((*it)[i].get<std::string>());
      }
    }
  }
  if (!ok) {
    kit::WriteError(w, r, 400, "bad_json");
    return;
  }
  message = std::string(base::TrimUnicodeSpace(message));
  if (message.empty()) {
    kit::WriteError(w, r, 400, "assistant_empty");
    return;
  }
  if (runes(message) > kMessageMax) {
    kit::WriteError(w, r, 413, "assistant_message_long", {{"max", std::to_string(kMessageMax)}});
    return;
  }
  if (paths.size() > kPathsMax) {
    kit::WriteError(w, r, 400, "assistant_too_many_paths", {{"max", std::to_string(kPathsMax)}});
    return;
  }
  if (!allow(w, r, g->user->ID, g->loaded)) return;
  std::string lang = kit::RequestLang(r);
  maybeSweep(r.Context());
  auto opened = openTools(w, r, *g, lang);
  if (!opened) return;
  AssistantToolbox& box = opened->box();

  json checked = {{"paths", paths}};
  if (std::string refused = box.guard(opened->ctx, checked); !refused.empty()) {
    bool enc = refused.rfind("ENCRYPTED", 0) == 0;
    kit::WriteError(w, r, 403, enc ? "assistant_encrypted" : "assistant_out_of_root");
    return;
  }

  model::AssistantConversation row;
  assistantConv conv;
  std::unique_lock<std::mutex> held;
  if (id < 1) {
    auto made = create(r.Context(), *g->user, lang, message);
    if (!made) {
      internalError(w, r, made.error());
      return;
    }
    row = std::move(*made);
    held = lock(row.ID);
    if (auto parsed = parseAssistantConv(row.State)) conv = std::move(*parsed);
  } else {
    held = lock(id);
    auto loaded = load(w, r, g->user->ID, id);
    if (!loaded) return;
    if (loaded->first.State.size() > kStateMax) {
      kit::WriteError(w, r, 413, "assistant_too_long");
      return;
    }
    row = std::move(loaded->first);
    conv = std::move(loaded->second);
  }
  opened->attach(conv, row);

  if (conv.Pending) {
    llm::Batch b = std::move(*conv.Pending);
    conv.Pending.reset();
    closeBatch(conv, std::move(b), "moved_on");
  }
  llm::Message said{llm::Role::kUser, {}};
  if (std::string note = undoneNote(conv); !note.empty()) {
    llm::Part p;
    p.Kind = llm::PartKind::kText;
    p.Text = std::move(note);
    p.Args = "[]";
    p.Context = true;
    said.Parts.push_back(std::move(p));
  }
  std::vector<std::string> selected;
  for (const json& p : checked["paths"]) {
    if (p.is_string() && !p.get<std::string>().empty()) selected.push_back(p.get<std::string>());
  }
  if (!selected.empty()) said.Parts.push_back(assistantContextPart(selected));
  llm::Part text;
  text.Kind = llm::PartKind::kText;
  text.Text = message;
  said.Parts.push_back(std::move(text));
  conv.Messages.push_back(std::move(said));

  stream(w, *opened, row, conv, std::nullopt, lang, g->loaded);
}

// ---- deciding and undoing -------------------------------------------------------------

void Assistant::Decide(http::ResponseWriter& w, http::Request& r) {
  auto g = gate(w, r, true);
  if (!g) return;
  auto doc = kit::ReadJSONObject(r, kChatBodyLimit);
  auto approve = doc ? doc->find("approve") : json::iterator{};
  if (!doc || approve == doc->end() || !approve->is_boolean()) {
    kit::WriteError(w, r, 400, "bad_json");
    return;
  }
  bool yes = approve->get<bool>();
  if (!allow(w, r, g->user->ID, g->loaded)) return;
  int64_t id = convID(r.PathValue("id"));
  auto held = lock(id);
  auto loaded = load(w, r, g->user->ID, id);
  if (!loaded) return;
  auto& [row, conv] = *loaded;
  llm::Batch* pending = conv.Pending ? &*conv.Pending : nullptr;
  if (pending == nullptr || pending->Complete()) {
    kit::WriteError(w, r, 409, "assistant_nothing_waiting");
    return;
  }
  pending->Calls[pending->Results.size()].Decision = yes ? llm::Decision::kApprove : llm::Decision::kDeny;
  std::string lang = kit::RequestLang(r);
  auto opened = openTools(w, r, *g, lang);
  if (!opened) return;
  opened->attach(conv, row);
  llm::Batch resume = std::move(*conv.Pending);
  conv.Pending.reset();

  stream(w, *opened, row, conv, std::move(resume), lang, g->loaded);
}

void Assistant::Undo(http::ResponseWriter& w, http::Request& r) {
  auto g = gate(w, r, true);
  if (!g) return;
  auto doc = kit::ReadJSONObject(r, kChatBodyLimit);
  auto stepID = doc ? doc->find("step_id") : json::iterator{};
  if (!doc || stepID == doc->end() || !stepID->is_number_integer()) {
    kit::WriteError(w, r, 400, "bad_json");
    return;
  }
  int64_t sid = stepID->get<int64_t>();
  int64_t id = convID(r.PathValue("id"));
  auto held = lock(id);
  auto loaded = load(w, r, g->user->ID, id);
  if (!loaded) return;
  auto& [row, conv] = *loaded;
  assistantStep* step = conv.stepByID(sid);
  if (step == nullptr || step->Status != kStepDone || step->Undo.empty()) {
    kit::WriteError(w, r, 409, "assistant_no_undo");
    return;
  }
  std::string lang = kit::RequestLang(r);
  auto opened = openTools(w, r, *g, lang);
  if (!opened) return;
  opened->attach(conv, row);
  if (auto st = opened->box().runUndo(opened->ctx, *step); !st) {
    kit::WriteError(w, r, 409, "assistant_undo_failed", {{"detail", firstLine(st.error().message())}});
    return;
  }
  step->Status = std::string(kStepUndone);
  conv.Undone.push_back(step->ID);
  if (!save(base::WithoutCancel(opened->ctx), row, conv)) {
    kit::WriteError(w, r, 409, "assistant_conflict");
    return;
  }
  kit::WriteJSON(w, 200, ojson{{"step", ojson(view(*step, lang))}, {"conversation", viewJSON(conv, row, lang)}});
}

void RegisterAssistant(routes::HandlerSet& set, std::shared_ptr<Assistant> a) {
  set.Set("Assistant.Me", [a](http::ResponseWriter& w, http::Request& r) { a->Me(w, r); });
  set.Set("Assistant.SetPrefs", [a](http::ResponseWriter& w, http::Request& r) { a->SetPrefs(w, r); });
  set.Set("Assistant.List", [a](http::ResponseWriter& w, http::Request& r) { a->List(w, r); });
  set.Set("Assistant.DeleteAll", [a](http::ResponseWriter& w, http::Request& r) { a->DeleteAll(w, r); });
  set.Set("Assistant.Get", [a](http::ResponseWriter& w, http::Request& r) { a->Get(w, r); });
  set.Set("Assistant.Delete", [a](http::ResponseWriter& w, http::Request& r) { a->Delete(w, r); });
  set.Set("Assistant.Chat", [a](http::ResponseWriter& w, http::Request& r) { a->Chat(w, r); });
  set.Set("Assistant.Decide", [a](http::ResponseWriter& w, http::Request& r) { a->Decide(w, r); });
  set.Set("Assistant.Undo", [a](http::ResponseWriter& w, http::Request& r) { a->Undo(w, r); });
}

}  // namespace tavmo::handlers::assistant
