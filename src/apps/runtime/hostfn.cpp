// The host-function table, its two wrappers and the small handlers of
// job progress, settings and engines (hostfn.h). The file handle functions
// are in filefn.cpp.
#include "apps/runtime/hostfn.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/runtime/hostfn_impl.h"
#include "apps/runtime/scope.h"
#include "base/context.h"
#include "base/error.h"
#include "kit/appclock/appclock.h"
#include "lib/json/json.h"
#include "lib/wasmkernel/kernel.h"

namespace tavmo::runtime {

namespace {

constexpr std::array<std::string_view, 7> kThumbnailList = {"file_open",   "file_read",    "file_close",
                                                            "settings_get", "asset_fetch", "http_request",
                                                            "engine_available"};
constexpr std::array<std::string_view, 5> kRouteList = {"data_get", "data_list", "data_incr", "link_live",
                                                        "settings_get"};

// The table's rows: name, kind, permission; the handlers are bound below.
struct row {
  std::string_view name;
  HostFnKind kind;
  std::string_view permission;
  // The name whose handler serves it, when it is another's.
  std::string_view handler = {};
};
constexpr std::array<row, 36> kRows = {{
    {"file_open", HostFnKind::kJSON, ""},
    {"file_read", HostFnKind::kRaw, ""},
    {"file_create", HostFnKind::kJSON, "files:write"},
    {"file_write", HostFnKind::kRaw, "files:write"},
    {"file_close", HostFnKind::kJSON, ""},
    {"job_progress", HostFnKind::kJSON, ""},
    {"settings_get", HostFnKind::kJSON, "settings"},
    {"state_get", HostFnKind::kJSON, "state"},
    {"state_set", HostFnKind::kJSON, "state"},
    {"state_list", HostFnKind::kJSON, "state"},
    {"file_lock", HostFnKind::kJSON, "files:lock"},
    {"file_unlock", HostFnKind::kJSON, "files:lock"},
    {"engine_available", HostFnKind::kJSON, ""},
    {"engine_run", HostFnKind::kJSON, ""},
    {"users_lookup", HostFnKind::kJSON, "users:lookup"},
    {"notify_send", HostFnKind::kJSON, "notify:send"},
    {"mail_send", HostFnKind::kJSON, "mail:send"},
    {"http_request", HostFnKind::kJSON, ""},
    {"asset_fetch", HostFnKind::kJSON, ""},
    {"share_create", HostFnKind::kJSON, "public_pages"},
    {"share_revoke", HostFnKind::kJSON, "public_pages"},
    {"share_state", HostFnKind::kJSON, "public_pages"},
    {"share_pin", HostFnKind::kJSON, "public_pages"},
    {"public_page_create", HostFnKind::kJSON, "public_pages", "share_create"},
    {"public_page_revoke", HostFnKind::kJSON, "public_pages", "share_revoke"},
    {"public_page_state", HostFnKind::kJSON, "public_pages", "share_state"},
    {"host_sign_info", HostFnKind::kJSON, "sign"},
    {"cert_issue", HostFnKind::kJSON, "sign"},
    {"host_sign", HostFnKind::kJSON, "sign"},
    {"key_destroy", HostFnKind::kJSON, "sign"},
    {"data_get", HostFnKind::kJSON, "data"},
    {"data_put", HostFnKind::kJSON, "data"},
    {"data_delete", HostFnKind::kJSON, "data"},
    {"data_list", HostFnKind::kJSON, "data"},
    {"data_incr", HostFnKind::kJSON, "data"},
    {"link_live", HostFnKind::kJSON, "link_shortener"},
}};

// A function whose part of the server gives it no handler here.
JSONHandler notServed(std::string name) {
  return [name](const base::Context&, Scope&, std::string_view) -> base::Result<appclock::Value> {
    return base::Fail(HostErr(kUnavailable, name + " is not available on this server"));
  };
}

appclock::Value plain(nlohmann::json j) { return appclock::Value{std::move(j)}; }

JSONHandler jobProgress() {
  return [](const base::Context&, Scope& scope, std::string_view input) -> base::Result<appclock::Value> {
    auto in = TRY(DecodeInput(input));
    int64_t done = TRY(IntField(in, "done"));
    int64_t total = TRY(IntField(in, "total"));
    std::string message = TRY(TextField(in, "message"));
    if (ProgressFunc progress = scope.Progress()) progress(done, total, CutText(message, 200));
    return plain({{"ok", true}});
  };
}

JSONHandler settingsGet() {
  return [](const base::Context& ctx, Scope& scope, std::string_view input) -> base::Result<appclock::Value> {
    auto in = TRY(DecodeInput(input));
    std::string key = TRY(TextField(in, "key"));
    if (!scope.App().Settings) return base::Fail(HostErr(kUnavailable, "settings: the app's settings cannot be read"));
    auto settings = scope.App().Settings(ctx);
    if (!settings) return base::Fail(HostErr(kUnavailable, "settings: " + settings.error().message()));
    auto it = settings->find(key);
    bool found = it != settings->end();
    return plain({{"value", found ? it->second : std::string()}, {"found", found}});
  };
}

JSONHandler engineAvailable(std::shared_ptr<Engines> engines) {
  return [engines](const base::Context& ctx, Scope& scope, std::string_view input) -> base::Result<appclock::Value> {
    auto in = TRY(DecodeInput(input));
    std::string engine = TRY(TextField(in, "engine"));
    bool ok = scope.App().Grants.HasEngine(engine) && engines && engines->Available(ctx, engine);
    return plain({{"available", ok}});
  };
}

JSONHandler engineRun(std::shared_ptr<Engines> engines) {
  return [engines](const base::Context& ctx, Scope& scope, std::string_view input) -> base::Result<appclock::Value> {
    auto in = TRY(DecodeInput(input));
    std::string engine = TRY(TextField(in, "engine"));
    if (!scope.App().Grants.HasEngine(engine))
      return base::Fail(HostErr(kPermissionDenied, "plugin was not granted engines:" + engine));
    if (!scope.Writable()) return base::Fail(HostErr(kPermissionDenied, "engines run in action jobs only"));
    if (!engines) return base::Fail(HostErr(kUnavailable, "no host engines on this server"));
    return engines->Run(ctx, scope, input);
  };
}

// Writes the bytes as a new block; its offset, 0 when they do not fit.
uint64_t writeBlock(wasmkernel::CurrentPlugin& plugin, std::string_view bytes) {
  auto off = plugin.WriteBytes(bytes);
  return off ? *off : 0;
}

// What every wrapper checks before the handler: the input, the scope, the
// kind of call and the grant.
struct admitted {
  std::string input;
  Scope* scope = nullptr;
};
base::Result<admitted> admit(const base::Context& ctx, wasmkernel::CurrentPlugin& plugin, uint64_t offset,
                             std::string_view name, std::string_view permission) {
  auto input = plugin.ReadBytes(offset);
  if (!input) return base::Fail(HostErr(kInvalid, "unreadable input"));
  Scope* scope = ScopeFrom(ctx);
  if (scope == nullptr) return base::Fail(HostErr(kPermissionDenied, "no call scope"));
  if (scope->Thumb && !ThumbnailMayUse(name))
    return base::Fail(HostErr(kPermissionDenied, "a thumbnail call reads the file it was given and nothing else"));
  if (scope->Route && !RouteMayUse(name))
    return base::Fail(HostErr(kPermissionDenied, "a route visit reads and counts the app's data and nothing else"));
  if (!permission.empty() && !scope->App().Grants.Has(permission))
    return base::Fail(HostErr(kPermissionDenied, "plugin was not granted " + std::string(permission)));
  return admitted{std::move(*input), scope};
}

wasmkernel::HostCallback jsonFn(std::string name, std::string permission, JSONHandler handler,
                                appclock::AppClock clock) {
  return [name = std::move(name), permission = std::move(permission), handler = std::move(handler), clock](
             const base::Context& ctx, wasmkernel::CurrentPlugin& plugin, std::span<uint64_t> stack) -> base::Status {
    nlohmann::json answer;
    auto in = admit(ctx, plugin, stack[0], name, permission);
    if (!in) {
      answer = ErrEnvelope(in.error());
    } else if (auto out = handler(ctx, *in->scope, in->input); !out) {
      answer = ErrEnvelope(out.error());
    } else {
      answer = appclock::ToJSON(clock.Reply(std::move(*out)));
    }
    stack[0] = writeBlock(plugin, json::Dump(answer));
    return {};
  };
}

// A raw answer made in place in the guest's kernel memory.
class kernelAnswer final : public RawAnswer {
 public:
  explicit kernelAnswer(wasmkernel::CurrentPlugin& plugin) : plugin_(plugin) {}
  base::Result<std::span<char>> Room(size_t n) override {
    Drop();
    if (n == 0) return std::span<char>();
    auto off = plugin_.Alloc(n);
    if (!off || *off == 0) return base::Fail(HostErr(kInternal, "no room for the answer in the plug-in's memory"));
    std::span<uint8_t> mem = plugin_.Memory().Bytes();
    if (*off + n > mem.size()) return base::Fail(HostErr(kInternal, "no room for the answer in the plug-in's memory"));
    offset_ = *off;
    used_ = n;
    return std::span<char>(reinterpret_cast<char*>(mem.data() + *off), n);
  }
  void Use(size_t n) override { used_ = std::min(used_, n); }
  // The block's offset (0 for none), cut to what was used.
  uint64_t Finish() {
    if (offset_ != 0 && used_ == 0) Drop();
    if (offset_ != 0) plugin_.Memory().Truncate(offset_, used_);
    return offset_;
  }
  void Drop() {
    if (offset_ != 0) plugin_.Free(offset_);
    offset_ = 0;
    used_ = 0;
  }

 private:
  wasmkernel::CurrentPlugin& plugin_;
  uint64_t offset_ = 0;
  size_t used_ = 0;
};

wasmkernel::HostCallback rawFn(std::string name, std::string permission, RawHandler handler) {
  return [name = std::move(name), permission = std::move(permission), handler = std::move(handler)](
             const base::Context& ctx, wasmkernel::CurrentPlugin& plugin, std::span<uint64_t> stack) -> base::Status {
    auto in = admit(ctx, plugin, stack[0], name, permission);
    kernelAnswer answer(plugin);
    base::Status done = in ? handler(ctx, *in->scope, in->input, answer) : base::Status(base::Fail(in.error()));
    if (done) {
      stack[0] = answer.Finish();
    } else {
      answer.Drop();
      stack[0] = writeBlock(plugin, Frame(kFrameError, ErrJSON(done.error())));
    }
    return {};
  };
}

}  // namespace

bool ThumbnailMayUse(std::string_view name) {
  for (std::string_view n : kThumbnailList) {
    if (n == name) return true;
  }
  return false;
}

bool RouteMayUse(std::string_view name) {
  for (std::string_view n : kRouteList) {
    if (n == name) return true;
  }
  return false;
}

nlohmann::json ErrEnvelope(const base::Error& err) {
  HostError h = AsHostError(err);
  nlohmann::json e = {{"code", h.Code}};
  if (!h.Message.empty()) e["message"] = h.Message;
  return {{"error", std::move(e)}};
}

std::string ErrJSON(const base::Error& err) { return json::Dump(ErrEnvelope(err)); }

base::Status RawAnswer::Put(std::string_view bytes) {
  auto room = TRY(Room(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), room.begin());
  Use(bytes.size());
  return {};
}

std::string Frame(char kind, std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 1);
  out += kind;
  out += payload;
  return out;
}

std::vector<HostFnEntry> HostFunctionTable(const TableServices& services) {
  std::map<std::string_view, JSONHandler> own = {
      {"file_open", FileOpen()},
      {"file_create", FileCreate()},
      {"file_close", FileClose()},
      {"job_progress", jobProgress()},
      {"settings_get", settingsGet()},
      {"engine_available", engineAvailable(services.EngineSet)},
      {"engine_run", engineRun(services.EngineSet)},
      {"state_get", StateGet()},
      {"state_set", StateSet()},
      {"state_list", StateList()},
      {"file_lock", FileLock()},
      {"file_unlock", FileUnlock()},
  };
  std::map<std::string_view, RawHandler> raw = {{"file_read", FileRead()}, {"file_write", FileWrite()}};
  std::vector<HostFnEntry> table;
  table.reserve(kRows.size());
  for (const row& r : kRows) {
    HostFnEntry e;
    e.Name = std::string(r.name);
    e.Kind = r.kind;
    e.Permission = std::string(r.permission);
    std::string_view served = r.handler.empty() ? r.name : r.handler;
    if (r.kind == HostFnKind::kRaw) {
      e.Raw = raw.at(served);
    } else if (auto mine = own.find(served); mine != own.end()) {
      e.JSON = mine->second;
    } else if (auto given = services.Handlers.JSON.find(served); given != services.Handlers.JSON.end()) {
      e.JSON = given->second;
    } else {
      e.JSON = notServed(e.Name);
    }
    table.push_back(std::move(e));
  }
  return table;
}

std::vector<wasmkernel::HostFunction> KernelFunctions(const std::vector<HostFnEntry>& table,
                                                      const appclock::AppClock& clock) {
  std::vector<wasmkernel::HostFunction> out;
  out.reserve(table.size());
  for (const HostFnEntry& e : table) {
    wasmkernel::HostCallback cb = e.Kind == HostFnKind::kRaw ? rawFn(e.Name, e.Permission, e.Raw)
                                                             : jsonFn(e.Name, e.Permission, e.JSON, clock);
    out.push_back(wasmkernel::NewHostFunction(e.Name, std::move(cb), {wasmkernel::ValType::kI64},
                                              {wasmkernel::ValType::kI64}));
  }
  return out;
}

}  // namespace tavmo::runtime
