// The assistant's toolbox over the in-process MCP session.
#include "httpapi/handlers/assistant/toolbox.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/utf8.h"
#include "catalogue/db/store.h"
#include "catalogue/model/apps.h"
#include "catalogue/model/files.h"
#include "catalogue/model/accounts.h"
#include "content/e2e/e2e.h"
#include "access/e2epolicy/e2epolicy.h"
#include "edge/clientip/clientip.h"
#include "kit/pathkey/pathkey.h"
#include "kit/version/version.h"
#include "lib/mcp/client.h"
#include "signin/audit/audit.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::assistant {

namespace {

using json = nlohmann::json;

constexpr size_t kReadLimit = 32768;
constexpr size_t kAnswerLimit = 49152;
constexpr size_t kMaxLoggedPaths = 50;
constexpr std::string_view kCutMark = "\n[cut: the rest is not shown]";
constexpr std::string_view kBinaryNote =
    "This file is not text; its bytes are not sent to you. Describe it from its name, type and size, or offer a "
    "conversion.";
constexpr std::string_view kDenied =
    "DENIED: the person declined this action, so nothing was done. Do not try it again unless they ask.";

std::string cut(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(base::Utf8Prefix(s, n)) + std::string(kCutMark);
}

std::string textAt(const json& o, std::string_view name) {
  if (!o.is_object()) return {};
  auto it = o.find(name);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool isHidden(std::string_view name) {
  const auto& h = assistantHiddenArgs();
  return std::find(h.begin(), h.end(), name) != h.end();
}

}  // namespace

// ---- helpers ------------------------------------------------------------------------

std::string assistantSchema(const json& schema) {
  json s = json::parse(schema.dump(), nullptr, false);
  if (!s.is_object()) s = json{{"type", "object"}, {"properties", json::object()}};
  s.erase("$schema");
  s.erase("$id");
  if (auto p = s.find("properties"); p != s.end() && p->is_object()) {
    for (std::string_view h : assistantHiddenArgs()) p->erase(std::string(h));
  }
  if (auto r = s.find("required"); r != s.end() && r->is_array()) {
    json kept = json::array();
    for (const json& e : *r) {
      if (!(e.is_string() && isHidden(e.get<std::string>()))) kept.push_back(e);
    }
    *r = std::move(kept);
  }
  if (!s.contains("type")) s["type"] = "object";
  return s.dump();
}

void assistantTargets(const json& args, std::string& target, std::string& to) {
  target.clear();
  to.clear();
  for (std::string_view n : {"path", "src"}) {
    if (target.empty()) target = textAt(args, n);
  }
  for (std::string_view n : {"sources", "paths"}) {
    if (!target.empty()) break;
    if (auto it = args.find(n); it != args.end() && it->is_array() && !it->empty()) {
      if ((*it)[0].is_string()) target = (*it)[0].get<std::string>();
    }
  }
  for (std::string_view n : {"dst", "dest", "dest_dir"}) {
    if (to.empty()) to = textAt(args, n);
  }
  if (!target.empty()) return;
  for (std::string_view n : {"id", "token", "q", "query"}) {
    auto it = args.find(n);
    if (it == args.end() || it->is_null()) continue;
    target = it->is_string() ? it->get<std::string>() : it->dump();
    return;
  }
}

std::string firstLine(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  // 300 characters, not bytes.
  size_t chars = 0, at = 0;
  while (at < line.size()) {
    if (chars == 300) return std::string(line.substr(0, at)) + "…";
    ++at;
    while (at < line.size() && (static_cast<unsigned char>(line[at]) & 0xC0) == 0x80) ++at;
    ++chars;
  }
  return std::string(line);
}

std::string aiParentPath(std::string_view path) {
  std::string_view storage, inner = path;
  if (auto at = path.find("://"); at != std::string_view::npos) {
    storage = path.substr(0, at);
    inner = path.substr(at + 3);
  }
  std::string p = "/" + std::string(base::Trim(inner, "/"));
  std::string parent;
  if (auto slash = p.rfind('/'); slash != std::string::npos && slash > 0) parent = p.substr(0, slash);
  if (parent == "/" || parent == ".") parent.clear();
  return std::string(storage) + "://" + std::string(base::Trim(parent, "/"));
}

int64_t digID(const json& v, const std::vector<std::string_view>& names) {
  const json* at = &v;
  for (std::string_view n : names) {
    if (!at->is_object()) return 0;
    auto it = at->find(n);
    if (it == at->end()) return 0;
    at = &*it;
  }
  if (at->is_number_integer()) return at->get<int64_t>();
  if (at->is_number_float()) return static_cast<int64_t>(at->get<double>());
  return 0;
}

// ---- the session ------------------------------------------------------------------------

// The client's end of the in-memory pair: each message sent is answered by
// the server on the calling thread before Send returns, so a call needs no
// thread of its own.
struct AssistantToolbox::session final : mcp::Transport {
  session(mcp::Server s) : server(std::move(s)) {
    auto [c, srv] = mcp::NewMemoryPair();
    client_end = std::move(c);
    server_end = std::move(srv);
  }
  base::Status Send(std::string message) override {
    if (auto st = client_end->Send(std::move(message)); !st) return st;
    auto msg = server_end->Receive(*ctx);
    if (!msg) return base::Fail(msg.error());
    int status = 200;
    json answer = server.HandleText(*ctx, *msg, status);
    if (answer.is_null()) return base::Ok();
    return server_end->Send(answer.dump());
  }
  base::Result<std::string> Receive(const base::Context& c) override { return client_end->Receive(c); }
  void Close() override { client_end->Close(); }

  mcp::Server server;
  std::unique_ptr<mcp::Transport> client_end, server_end;
  const base::Context* ctx = nullptr;
  mcp::Client client{*this};
};

AssistantToolbox::AssistantToolbox(db::Store* store, const AssistantFiles* files, std::unique_ptr<session> s,
                                   std::optional<confine::Root> root)
    : store_(store), files_(files), session_(std::move(s)), root_(std::move(root)) {
  now = [] { return base::Now(); };
}

AssistantToolbox::~AssistantToolbox() = default;

void AssistantToolbox::close() {
  if (session_) session_->Close();
}

base::Context AssistantToolbox::withCall(const base::Context& ctx) const {
  if (audit::AssistantCallFrom(ctx) != nullptr || (call.provider.empty() && call.model.empty())) return ctx;
  return audit::WithAssistantCall(ctx, {call.provider, call.model});
}

int64_t AssistantToolbox::nowMillis() const {
  base::Time t = now ? now() : base::Now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

base::Status AssistantToolbox::callTool(const base::Context& ctx, std::string_view name, const json& args,
                                        json& structured, std::string& text, bool& isError) {
  structured = nullptr;
  text.clear();
  isError = false;
  base::Context c = withCall(ctx);
  session_->ctx = &c;
  json result;
  auto st = session_->client.CallTool(c, name, args, result);
  session_->ctx = nullptr;
  if (!st) return st;
  if (auto content = result.find("content"); content != result.end() && content->is_array()) {
    bool first = true;
    for (const json& item : *content) {
      if (!item.is_object() || item.value("type", "") != "text") continue;
      if (!first) text += '\n';
      text += textAt(item, "text");
      first = false;
    }
  }
  if (auto sc = result.find("structuredContent"); sc != result.end() && sc->is_object()) structured = *sc;
  isError = result.value("isError", false);
  return base::Ok();
}

base::Status AssistantToolbox::listTools(const base::Context& ctx) {
  base::Context c = withCall(ctx);
  session_->ctx = &c;
  json init, tools;
  auto st = session_->client.Initialize(c, init);
  if (st) st = session_->client.ListTools(c, tools);
  session_->ctx = nullptr;
  if (!st) return st;
  for (const json& t : tools) {
    std::string name = textAt(t, "name");
    std::string_view tier = assistantTierOf(name);
    if (tier.empty()) continue;
    offered_.emplace_back(name, std::string(tier));
    defs_.push_back({name, textAt(t, "description"), assistantSchema(t.contains("inputSchema") ? t["inputSchema"] : json())});
  }
  std::sort(defs_.begin(), defs_.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  std::sort(offered_.begin(), offered_.end());
  return base::Ok();
}

base::Result<AssistantTools> openAssistantTools(const base::Context& ctx, const AssistantFiles* files,
                                                db::Store* store) {
  if (files == nullptr || !files->server) return base::Fail(base::Errorf("the tool surface is not wired"));
  auto server = files->server(ctx);
  if (!server) return base::Fail(base::Errorf("the tool surface has no server for this caller"));
  auto s = std::make_unique<AssistantToolbox::session>(std::move(*server));
  auto box = std::make_shared<AssistantToolbox>(store, files, std::move(s), confine::CallerRoot(ctx));
  if (auto st = box->listTools(ctx); !st) {
    box->close();
    return base::Fail(st.error());
  }
  AssistantTools out;
  out.box = box;
  out.close = [box] { box->close(); };
  return out;
}

// ---- running one call ----------------------------------------------------------------

struct AssistantToolbox::assessment {
  std::string reason;
  std::function<std::string()> check;  // "" when it passed, else the failure
  std::string checkReason;
  std::function<std::vector<assistantUndoCall>(const json& answer)> recorder;
};

assistantStep& AssistantToolbox::stepFor(const llm::ToolCall& c) {
  if (assistantStep* s = conv->step(c.ID)) return *s;
  assistantStep s;
  s.ID = static_cast<int64_t>(conv->Steps.size()) + 1;
  s.CallID = c.ID;
  s.Tool = c.Name;
  s.At = nowMillis();
  int64_t last = static_cast<int64_t>(conv->Messages.size()) - 1;
  s.Msg = last < 0 ? 0 : last;
  for (int64_t i = last; i >= 0; --i) {
    if (conv->Messages[i].Role != llm::Role::kAssistant) continue;
    for (const llm::Part& p : conv->Messages[i].Parts) {
      if (p.Kind == llm::PartKind::kToolCall && p.CallID == c.ID) s.Msg = i;
    }
    break;
  }
  conv->Steps.push_back(std::move(s));
  return conv->Steps.back();
}

void AssistantToolbox::send(std::string_view event, const assistantStep& step) {
  if (emit) emit(event, view(step, lang));
}

llm::ToolOutcome AssistantToolbox::fail(assistantStep& step, std::string text) {
  step.Status = std::string(kStepFailed);
  step.Error = firstLine(text);
  send("step", step);
  return {std::move(text), true, false};
}

llm::ToolOutcome AssistantToolbox::Run(const base::Context& ctx, const llm::ToolCall& c) {
  assistantConv scratch;
  if (conv == nullptr) conv = &scratch;
  assistantStep& step = stepFor(c);
  auto done = [&](llm::ToolOutcome o) {
    if (conv == &scratch) conv = nullptr;
    return o;
  };
  auto off = std::lower_bound(offered_.begin(), offered_.end(), c.Name,
                              [](const auto& a, const std::string& n) { return a.first < n; });
  if (off == offered_.end() || off->first != c.Name) {
    return done(fail(step, "UNKNOWN_TOOL: there is no tool named " + c.Name + " here."));
  }
  json args = json::parse(c.Args, nullptr, false);
  if (!args.is_object()) {
    return done(fail(step, "INVALID_JSON: the arguments are not a JSON object - nothing was done. Send them again as one."));
  }
  for (std::string_view h : assistantHiddenArgs()) args.erase(std::string(h));
  std::string tier = off->second;
  if (c.Name == "file_tags" && !args.contains("set")) tier = std::string(kTierRead);
  step.Class = tier;
  assistantTargets(args, step.Target, step.To);
  if (std::string refusal = guard(ctx, args); !refusal.empty()) return done(fail(step, std::move(refusal)));

  assessment a;
  if (tier == kTierChange) a = assess(ctx, c.Name, args);
  std::string reason = a.reason;
  if (reason.empty() && tier == kTierChange && confirmAll) reason = "confirm_all";
  if (reason.empty() && tier == kTierConfirm) reason = "irreversible";

  auto wait = [&](const std::string& why) {
    step.Args = args.dump();
    step.Status = std::string(kStepWaiting);
    step.Why = why;
    send("approval", step);
    return llm::ToolOutcome{"", false, true};
  };
  if (c.Decision == llm::Decision::kDeny) {
    step.Status = std::string(kStepDenied);
    send("step", step);
    return done({std::string(kDenied), true, false});
  }
  bool approved = c.Decision == llm::Decision::kApprove;
  if (!reason.empty() && !approved) return done(wait(reason));
  if (a.check) {
    if (std::string err = a.check(); !err.empty() && !approved) return done(wait(a.checkReason));
  }
  step.Status = std::string(kStepRunning);
  step.Why.clear();
  step.Args.clear();
  send("step", step);

  json structured;
  std::string text;
  bool isError = false;
  if (auto st = callTool(ctx, c.Name, args, structured, text, isError); !st) {
    return done(fail(step, "TOOL_FAILED: " + st.error().message()));
  }
  if (isError) return done(fail(step, text));
  std::string shaped = shape(ctx, c.Name, structured.is_object() ? &structured : nullptr, text);
  if (a.recorder) step.Undo = a.recorder(structured);
  step.Status = std::string(kStepDone);
  send("step", step);
  return done({std::move(shaped), false, false});
}

// ---- the guard ------------------------------------------------------------------------

bool AssistantToolbox::encrypted(const base::Context& ctx, std::string_view path) {
  if (!files_ || !files_->resolve) return false;
  auto r = files_->resolve(ctx, path);
  if (!r) return false;
  std::string rel(base::Trim(r->rel, "/"));
  if (rel.empty()) return false;
  if (!e2epolicy::TargetOf(rel).Kind.empty()) return true;
  if (store_ == nullptr) return false;
  return e2e::MarkerAt(ctx, *store_, r->storage_id, rel) || e2e::UnderEncrypted(ctx, *store_, r->storage_id, rel);
}

std::string AssistantToolbox::checkPath(const base::Context& ctx, std::string& path) {
  std::string p(base::TrimSpace(path));
  std::string asked = p;
  if (root_) {
    auto full = confine::EnforcePath(*root_, p);
    if (!full) {
      return "OUTSIDE_ROOT: " + asked + " is outside the folder this explorer shows (" + root_->Adapter + "://" +
             root_->Rel + "). Use a path inside it.";
    }
    p = *full;
  }
  if (!p.empty() && encrypted(ctx, p)) {
    return "ENCRYPTED: " + asked +
           " is an encrypted folder, inside one, an encrypted file or in the vault. The assistant never works there "
           "and its content never reaches you. Tell the person to open it in the explorer themselves.";
  }
  path = std::move(p);
  return {};
}

std::string AssistantToolbox::guard(const base::Context& ctx, json& args) {
  if (!args.is_object()) return {};
  for (std::string_view n : assistantPathArgs()) {
    auto it = args.find(n);
    if (it == args.end() || !it->is_string()) continue;
    std::string p = it->get<std::string>();
    if (std::string r = checkPath(ctx, p); !r.empty()) return r;
    *it = p;
  }
  for (std::string_view n : assistantPathListArgs()) {
    auto it = args.find(n);
    if (it == args.end() || !it->is_array()) continue;
    for (json& e : *it) {
      if (!e.is_string()) continue;
      std::string p = e.get<std::string>();
      if (std::string r = checkPath(ctx, p); !r.empty()) return r;
      e = p;
    }
  }
  return {};
}

// ---- the answer ------------------------------------------------------------------------

bool AssistantToolbox::visible(const json& o) const {
  std::string root = textAt(o, "e2e_root"), path = textAt(o, "path");
  if (!root.empty() && root != path) return false;
  std::string enc = textAt(o, "encrypted");
  if (enc == "folder" || enc == "vault") return false;
  if (root_ && path.find("://") != std::string::npos && !confine::EnforcePath(*root_, path)) return false;
  return true;
}

void AssistantToolbox::scrub(json& v) const {
  if (v.is_object()) {
    for (auto& [k, m] : v.items()) scrub(m);
  } else if (v.is_array()) {
    json kept = json::array();
    for (json& e : v) {
      if (e.is_object() && !visible(e)) continue;
      scrub(e);
      kept.push_back(std::move(e));
    }
    v = std::move(kept);
  }
}

std::string AssistantToolbox::shape(const base::Context& ctx, std::string_view tool, json* structured,
                                    const std::string& text) {
  if (structured == nullptr) return cut(text, kAnswerLimit);
  scrub(*structured);
  if (tool == "file_read") {
    if (textAt(*structured, "encoding") == "base64") {
      (*structured)["content"] = "";
      (*structured)["note"] = kBinaryNote;
    } else if (std::string content = textAt(*structured, "content"); content.size() > kReadLimit) {
      std::string sent(base::Utf8Prefix(content, kReadLimit));
      int64_t bytes = static_cast<int64_t>(sent.size());
      (*structured)["content"] = sent + std::string(kCutMark);
      (*structured)["note"] = fmt::format("Only the first {} KiB of {} bytes are here.", 32, content.size());
      auditContent(ctx, tool, {textAt(*structured, "path")}, bytes);
    }
  } else if (tool == "file_search") {
    std::vector<std::string> paths;
    if (auto e = structured->find("entries"); e != structured->end() && e->is_array()) {
      for (const json& x : *e) {
        if (!textAt(x, "snippet").empty()) paths.push_back(textAt(x, "path"));
      }
    }
    if (!paths.empty()) auditContent(ctx, tool, paths, 0);
  }
  std::string out;
  try {
    out = structured->dump();
  } catch (const json::exception&) {
    return cut(text, kAnswerLimit);
  }
  return cut(out, kAnswerLimit);
}

void AssistantToolbox::auditContent(const base::Context& ctx, std::string_view tool,
                                    const std::vector<std::string>& paths, int64_t bytes) {
  if (store_ == nullptr || paths.empty()) return;
  model::AuditEntry row;
  row.Action = "assistant.content_sent";
  row.TargetType = "node";
  row.TargetID = paths.front();
  row.IP = clientip::FromContext(ctx);
  row.CreatedAt = now ? now() : base::Now();
  if (const model::User* u = auth::UserFrom(ctx); u != nullptr && u->ID > 0) row.UserID = u->ID;
  json meta = json::object();
  meta["via"] = "assistant";
  meta["tool"] = tool;
  json list = json::array();
  for (size_t i = 0; i < paths.size() && i < kMaxLoggedPaths; ++i) list.push_back(paths[i]);
  meta["paths"] = std::move(list);
  std::string provider = call.provider, model = call.model;
  if (const audit::AssistantCall* ac = audit::AssistantCallFrom(ctx)) {
    provider = ac->provider;
    model = ac->model;
  }
  if (!provider.empty() || !model.empty()) {
    meta["ai_provider"] = provider;
    meta["ai_model"] = model;
  }
  if (call.conversation != 0) meta["conversation_id"] = call.conversation;
  if (bytes > 0) meta["bytes"] = bytes;
  row.Metadata = audit::MetadataText(audit::StampTokenDoor(ctx, std::move(meta), "assistant"));
  auto [actx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
  (void)store_->InsertAuditEntry(actx, row);
  cancel();
}

// ---- assessment and undo ---------------------------------------------------------------

namespace {

std::string entryPath(const json& answer) {
  if (!answer.is_object()) return {};
  if (auto e = answer.find("entry"); e != answer.end()) {
    if (e->is_string()) return e->get<std::string>();
    if (e->is_object() && !textAt(*e, "path").empty()) return textAt(*e, "path");
  }
  return textAt(answer, "path");
}

assistantUndoCall undoCall(std::string tool, const json& args) { return {std::move(tool), args.dump()}; }

}  // namespace

AssistantToolbox::assessment AssistantToolbox::assessDelete(const base::Context& ctx, std::string_view path) {
  assessment a;
  if (!files_ || !files_->resolve || !files_->driver) return a;
  auto r = files_->resolve(ctx, path);
  if (!r || base::Trim(r->rel, "/").empty()) return a;
  auto drv = files_->driver(r->storage_id);
  if (!drv || !*drv) return a;
  storage::Driver* d = drv->get();
  bool mover = dynamic_cast<storage::Mover*>(d) != nullptr;
  bool copyDelete = dynamic_cast<storage::Copier*>(d) != nullptr && dynamic_cast<storage::Deleter*>(d) != nullptr;
  if (!mover && !copyDelete) {
    a.reason = "permanent";
    return a;
  }
  if (store_ == nullptr) return a;
  std::string rel = "/" + std::string(base::Trim(r->rel, "/"));
  auto node = store_->GetNodeByPath(ctx, r->storage_id, pathkey::Hash(r->storage_id, rel));
  if (!node) return a;
  int64_t id = node->ID;
  a.recorder = [id](const json&) {
    return std::vector<assistantUndoCall>{undoCall("trash_restore", {{"node_ids", json::array({id})}})};
  };
  return a;
}

AssistantToolbox::assessment AssistantToolbox::assess(const base::Context& ctx, std::string_view tool,
                                                      const json& args) {
  assessment a;
  auto there = [&](const std::string& p) { return !p.empty() && files_ && files_->there && files_->there(ctx, p); };
  std::string path = textAt(args, "path");
  // The version check: a version of path kept just before the call; its
  // id lives in kept for this run's recorder.
  auto kept = std::make_shared<int64_t>(0);
  auto versionCheck = [this, &ctx, path, kept]() -> std::string {
    json structured;
    std::string text;
    bool isError = false;
    if (auto st = callTool(ctx, "file_snapshot", {{"path", path}}, structured, text, isError); !st) {
      return st.error().message();
    }
    if (isError) return text.empty() ? "the snapshot failed" : text;
    *kept = digID(structured, {"result", "version", "id"});
    if (*kept == 0) return "no version id in the snapshot's answer";
    return {};
  };
  auto restoreKept = [path, kept](const json&) {
    if (*kept == 0) return std::vector<assistantUndoCall>{};
    return std::vector<assistantUndoCall>{
        undoCall("file_version_restore", {{"path", path}, {"version_id", *kept}})};
  };
  auto deleteAt = [](std::string p) -> std::vector<assistantUndoCall> {
    if (p.empty()) return {};
    return {undoCall("file_delete", {{"path", std::move(p)}})};
  };
  auto deleteEntry = [deleteAt](const json& answer) { return deleteAt(entryPath(answer)); };

  if (tool == "file_write") {
    if (!there(path)) {
      a.recorder = deleteEntry;
    } else if (files_ && files_->versionsKept && files_->versionsKept()) {
      a.check = versionCheck;
      a.checkReason = "overwrite";
      a.recorder = restoreKept;
    } else {
      a.reason = "overwrite";
    }
  } else if (tool == "file_mkdir") {
    if (!there(path)) a.recorder = deleteEntry;
  } else if (tool == "file_delete") {
    a = assessDelete(ctx, path);
  } else if (tool == "file_move") {
    std::string src = textAt(args, "src");
    a.recorder = [src, deleteAt](const json& answer) -> std::vector<assistantUndoCall> {
      std::string at = entryPath(answer);
      if (at.empty()) return {};
      const json* e = answer.is_object() && answer.contains("entry") ? &answer["entry"] : nullptr;
      if (e && e->is_object() && e->value("source_kept", false)) return deleteAt(at);
      return {undoCall("file_move", {{"src", at}, {"dst", src}})};
    };
  } else if (tool == "file_copy") {
    std::string dst = textAt(args, "dst");
    if (!dst.empty() && !there(dst)) a.recorder = [dst, deleteAt](const json&) { return deleteAt(dst); };
  } else if (tool == "file_zip") {
    std::string dest = textAt(args, "dest");
    if (there(dest)) {
      a.reason = "dest_exists";
    } else {
      a.recorder = deleteEntry;
    }
  } else if (tool == "file_unzip" || tool == "archive_extract") {
    std::string dest = tool == "file_unzip" ? textAt(args, "dest_dir") : textAt(args, "dest");
    if (dest.empty() && tool == "archive_extract" && !path.empty()) dest = aiParentPath(path);
    if (dest.empty() || there(dest)) {
      a.reason = "dest_exists";
    } else {
      a.recorder = [dest, deleteAt](const json&) { return deleteAt(dest); };
    }
  } else if (tool == "archive_create") {
    std::string dest = textAt(args, "dest");
    a.recorder = [dest, deleteAt](const json&) { return deleteAt(dest); };
  } else if (tool == "file_star") {
    bool star = true;
    if (auto it = args.find("star"); it != args.end() && it->is_boolean()) star = it->get<bool>();
    a.recorder = [path, star](const json&) {
      return std::vector<assistantUndoCall>{undoCall("file_star", {{"path", path}, {"star", !star}})};
    };
  } else if (tool == "file_tags") {
    json structured;
    std::string text;
    bool isError = false;
    auto st = callTool(ctx, "file_tags", {{"path", path}}, structured, text, isError);
    if (st && !isError) {
      json set = json::array();
      if (auto t = structured.find("tags"); structured.is_object() && t != structured.end() && t->is_array()) {
        for (const json& tag : *t) {
          if (!tag.is_object()) continue;
          set.push_back({{"name", tag.value("name", "")}, {"kind", tag.value("kind", "")}});
        }
      }
      a.recorder = [path, set](const json&) {
        return std::vector<assistantUndoCall>{undoCall("file_tags", {{"path", path}, {"set", set}})};
      };
    }
  } else if (tool == "file_comment_add") {
    a.recorder = [](const json& answer) -> std::vector<assistantUndoCall> {
      int64_t id = digID(answer, {"result", "comment", "id"});
      if (id == 0) id = digID(answer, {"result", "id"});
      if (id == 0) return {};
      return {undoCall("file_comment_delete", {{"id", id}})};
    };
  } else if (tool == "file_version_restore") {
    if (files_ && files_->versionsKept && files_->versionsKept()) {
      a.check = versionCheck;
      a.checkReason = "overwrite";
      a.recorder = restoreKept;
    }
  }
  return a;
}

base::Status AssistantToolbox::runUndo(const base::Context& ctx, const assistantStep& step) {
  for (const assistantUndoCall& u : step.Undo) {
    json args = json::parse(u.Args, nullptr, false);
    if (!args.is_object()) args = json::object();
    json structured;
    std::string text;
    bool isError = false;
    if (auto st = callTool(ctx, u.Tool, args, structured, text, isError); !st) return st;
    if (isError) return base::Fail(base::Error(text));
  }
  return base::Ok();
}

}  // namespace tavmo::handlers::assistant
