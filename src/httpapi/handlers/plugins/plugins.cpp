#include "httpapi/handlers/plugins/plugins.h"

#include <charconv>
#include <limits>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "content/appstore/service.h"
#include "edge/compat/compat.h"
#include "edge/srvtext/srvtext.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "kit/pluginlog/pluginlog.h"
#include "kit/tempfile/tempfile.h"
#include "lib/crypto/secret.h"
#include "lib/http/multipart.h"
#include "lib/http/request.h"
#include "signin/audit/audit.h"
#include "signin/auth/token.h"

namespace tavmo::handlers::plugins {

namespace sp = storageplugin;
using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

struct Plugins::Upload {
  std::map<std::string, std::string> fields;
  std::unique_ptr<base::File> file;
  std::string fileName;
  int64_t size = 0;
  std::string field(const std::string& k) const {
    auto it = fields.find(k);
    return it == fields.end() ? std::string() : it->second;
  }
};

namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
// A form's text fields are small.
constexpr size_t kMaxField = 64 << 10;
constexpr size_t kChunk = 256 << 10;

ordered statusJSON(const sp::Status& s) { return ordered(s); }

// The path's id as a base-10 64-bit number; none when it answered.
std::optional<int64_t> idOf(http::ResponseWriter& w, const http::Request& r) {
  auto id = pathNumber(r);
  if (!id) kit::WriteErrorSaid(w, r, 400, "bad_id", "bad_id");
  return id;
}

void missing(http::ResponseWriter& w, const http::Request& r, const base::Error& err) {
  kit::WriteErrorSaid(w, r, 404, "not_found", "storage_plugin_missing", {}, {"detail", err.message()});
}

// An install's or an upgrade's failure, with what stayed when there is one.
void writeFailure(http::ResponseWriter& w, const http::Request& r, int status, std::string_view code,
                  std::string_view key, const base::Error& err, const std::optional<sp::Status>& plugin,
                  bool withPlugin) {
  std::string said = base::Is(err, sp::ErrStoreRefused) ? "store_signed_build" : std::string(key);
  kit::Fields fields = {"detail", err.message()};
  if (withPlugin) {
    fields.push_back("plugin");
    fields.push_back(plugin ? json::parse(statusJSON(*plugin).dump()) : json(nullptr));
  }
  kit::WriteErrorSaid(w, r, status, code, said, {{"detail", err.message()}}, fields);
}

void auditLegacySignature(const http::Request& r, const sp::Status& s) {
  if (s.LegacySignature) audit::AddAuditDetail(r.Context(), "legacy_signature", true);
}

// A text member of a JSON body: absent or null is none; another type
// makes the body unreadable.
bool textField(const json& body, const char* key, std::optional<std::string>& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::string textOr(const json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<int64_t> pathNumber(const http::Request& r) {
  std::string text = r.PathValue("id");
  int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id, 10);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

bool requireSession(http::ResponseWriter& w, const http::Request& r, std::string_view phrase) {
  if (auth::TokenFrom(r.Context()) == nullptr) return true;
  kit::WriteErrorSaid(w, r, 403, "session_required", "plugin_session_required",
                      {{"endpoint", std::string(kRequestEndpoint)}},
                      {"request_endpoint", std::string(kRequestEndpoint), "detail", std::string(phrase)});
  return false;
}

bool isDryRun(const http::Request& r) {
  std::string v = r.QueryValue("dry_run");
  return v == "1" || v == "true";
}

std::optional<json> decodeAdminJSON(http::ResponseWriter& w, http::Request& r) {
  auto text = http::ReadBody(r, kMaxJSON);
  if (!text) {
    if (base::Is(text.error(), http::kErrBodyTooLarge)) {
      kit::WriteErrorSaid(w, r, 413, "request_too_large", "request_too_large",
                          {{"max", srvtext::Bytes(kit::RequestLang(r), kMaxJSON)}});
    } else {
      kit::WriteErrorSaid(w, r, 400, "bad_json", "bad_json");
    }
    return std::nullopt;
  }
  json doc = json::parse(*text, nullptr, false);
  if (!doc.is_object()) {
    kit::WriteErrorSaid(w, r, 400, "bad_json", "bad_json");
    return std::nullopt;
  }
  return doc;
}

int installStatus(const base::Error& err) {
  if (base::Is(err, sp::ErrBadPluginName) || base::Is(err, sp::ErrRejected)) return 400;
  const std::string text = err.message();
  if (text.find("already exists") != std::string::npos) return 409;
  for (std::string_view w : {"required", "must be", "sha256", "TAVMO_SECRET_KEY", "address", "download", "empty file",
                             "larger than"}) {
    if (text.find(w) != std::string::npos) return 400;
  }
  return 500;
}

std::string storageUpdateSaid(std::string_view lang, const ordered& update) {
  if (!update.is_object()) return "";
  auto text = [&](const char* k) {
    auto it = update.find(k);
    return it != update.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string status = text("status");
  if (status == "check_failed") return srvtext::Text(lang, "server.update_line.check_failed", {{"detail", text("error")}});
  if (status == "incompatible") {
    return srvtext::Text(lang, "server.update_line.needs_newer_tavmo",
                         {{"version", text("version")}, {"requires", text("requires")}});
  }
  return "";
}

// ---- the record ----

bool Plugins::gate(http::ResponseWriter& w, const http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, "storage plugins are managed by the platform operator")) return false;
  if (!Manager) {
    kit::WriteErrorSaid(w, r, 503, "plugins_disabled", "plugins_disabled");
    return false;
  }
  return true;
}

ordered Plugins::wire(const http::Request& r, const sp::Status& s) const {
  ordered j = statusJSON(s);
  std::string lang = kit::RequestLang(r);
  if (Store && !s.Plugin.Name.empty()) {
    // A store that cannot be read counts as none.
    auto from = Store->StorageInstalledFrom(r.Context(), s.Plugin.Name);
    if (from && !from->empty()) j["from_store"] = *from;
  }
  if (s.Update) {
    if (std::string said = storageUpdateSaid(lang, *s.Update); !said.empty()) j["update_said"] = said;
  }
  if (s.LegacySignature) {
    compat::Window::UntilPoint until = compat::Get("storage-build-signature-sha256").Until();
    j["signature_notice"] = srvtext::Text(lang, "server.store_storage.legacy_signature",
                                          {{"version", until.version}, {"date", until.date}});
  }
  return j;
}

std::optional<Plugins::Upload> Plugins::parseMultipart(http::ResponseWriter& w, http::Request& r) const {
  int64_t maxB = Manager->MaxBinaryBytes();
  int64_t limit = maxB > std::numeric_limits<int64_t>::max() - kMiB ? 0 : maxB + kMiB;
  std::string lang = kit::RequestLang(r);
  auto tooLarge = [&] {
    kit::WriteErrorSaid(w, r, 413, "request_too_large", "request_too_large", {{"max", srvtext::Bytes(lang, limit)}});
    return std::nullopt;
  };
  auto unreadable = [&](const base::Error& err) -> std::optional<Upload> {
    if (base::Is(err, http::kErrBodyTooLarge)) return tooLarge();
    kit::WriteErrorSaid(w, r, 400, "bad_multipart", "bad_multipart", {}, {"detail", err.message()});
    return std::nullopt;
  };
  if (r.content_length > limit) return tooLarge();
  r.LimitBody(limit);
  auto boundary = http::MultipartBoundary(r.header.Get("Content-Type"));
  if (!boundary) return unreadable(boundary.error());
  http::MultipartReader mr(r.Body(), *boundary);
  Upload up;
  std::string buf(kChunk, '\0');
  for (;;) {
    auto part = mr.NextPart();
    if (!part) return unreadable(part.error());
    if (*part == nullptr) break;
    http::Part& p = **part;
    std::string name = p.FormName();
    if (name == "file" && !up.file) {
      auto f = tempfile::Unnamed(Manager->Dir(), ".upload-");
      if (!f) return unreadable(f.error());
      up.file = std::move(*f);
      up.fileName = p.FileName();
      for (;;) {
        auto n = p.Read(buf.data(), buf.size());
        if (!n) return unreadable(n.error());
        if (*n == 0) break;
        up.size += static_cast<int64_t>(*n);
        if (auto st = up.file->Write(std::string_view(buf.data(), *n)); !st) return unreadable(st.error());
      }
      if (auto st = up.file->Seek(0, base::Whence::kStart); !st) return unreadable(st.error());
      continue;
    }
    std::string value;
    for (;;) {
      auto n = p.Read(buf.data(), std::min(buf.size(), kMaxField + 1 - value.size()));
      if (!n) return unreadable(n.error());
      if (*n == 0) break;
      value.append(buf.data(), *n);
      if (value.size() > kMaxField) return unreadable(base::Errorf("the form field {} is too long", base::Quote(name)));
    }
    if (!up.fields.contains(name)) up.fields[name] = std::move(value);
  }
  return up;
}

// ---- the routes ----

void Plugins::List(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r)) return;
  auto all = Manager->List(r.Context());
  if (!all) {
    kit::WriteError(w, r, 500, "internal_error", {}, {"detail", all.error().message()});
    return;
  }
  ordered out;
  out["plugins"] = ordered::array();
  for (const auto& s : *all) out["plugins"].push_back(wire(r, s));
  out["dir"] = Manager->Dir();
  out["requires_signature"] = Manager->RequiresSignature();
  out["conformance_mode"] = Manager->ConformanceMode();
  out["update_check"] = Manager->BackgroundUpdates();
  base::Time at = Manager->LastUpdateCheck(r.Context());
  out["updates_checked_at"] = base::IsZero(at) ? ordered(nullptr) : ordered(base::FormatRFC3339(at));
  kit::WriteJSON(w, 200, out);
}

void Plugins::CheckUpdates(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r)) return;
  // The check finishes when the client goes away.
  base::Context ctx = base::WithoutCancel(r.Context());
  auto rep = Manager->CheckUpdates(ctx);
  if (!rep) {
    kit::WriteError(w, r, 500, "internal_error", {}, {"detail", rep.error().message()});
    return;
  }
  auto all = Manager->List(ctx);
  if (!all) {
    kit::WriteError(w, r, 500, "internal_error", {}, {"detail", all.error().message()});
    return;
  }
  ordered out;
  out["report"] = ordered(*rep);
  out["plugins"] = ordered::array();
  for (const auto& s : *all) out["plugins"].push_back(wire(r, s));
  kit::WriteJSON(w, 200, out);
}

void Plugins::Get(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r)) return;
  auto id = idOf(w, r);
  if (!id) return;
  auto s = Manager->Get(r.Context(), *id);
  if (!s) return missing(w, r, s.error());
  kit::WriteJSON(w, 200, wire(r, *s));
}

void Plugins::Logs(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r)) return;
  auto id = idOf(w, r);
  if (!id) return;
  std::string text = r.QueryValue("after");
  int64_t after = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), after, 10);
  if (ec == std::errc::result_out_of_range) {
    after = text.starts_with('-') ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  } else if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    after = 0;
  }
  auto page = Manager->Logs(r.Context(), *id, after);
  if (!page) return missing(w, r, page.error());
  ordered out;
  out["lines"] = ordered::array();
  for (const auto& line : page->Lines) out["lines"].push_back(pluginlog::ToJSON(line));
  out["next"] = page->Seq;
  kit::WriteJSON(w, 200, out);
}

void Plugins::Install(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r) || !requireSession(w, r, "installing a storage plugin")) return;
  const base::Context& ctx = r.Context();
  base::Result<sp::Status> done = base::Fail(base::Error("nothing installed"));
  std::string source;
  if (r.header.Get("Content-Type").starts_with("multipart/form-data")) {
    auto up = parseMultipart(w, r);
    if (!up) return;
    if (!up->file) {
      kit::WriteErrorSaid(w, r, 400, "file_required", "file_required");
      return;
    }
    std::string name(base::TrimSpace(up->field("name")));
    done = Manager->install(ctx, name, up->fileName, *up->file, up->field("signature"), "",
                            base::TrimSpace(up->field("version")), "");
    source = up->field("source");
  } else {
    auto body = decodeAdminJSON(w, r);
    if (!body) return;
    std::string name(base::TrimSpace(textOr(*body, "name")));
    std::string url(base::TrimSpace(textOr(*body, "url")));
    std::string address(base::TrimSpace(textOr(*body, "address")));
    source = textOr(*body, "source");
    if (textOr(*body, "kind") == "remote" || (!address.empty() && url.empty())) {
      done = Manager->InstallRemote(ctx, name, address, crypto::Secret(textOr(*body, "token")));
      source.clear();
    } else if (!url.empty()) {
      done = Manager->InstallFromURLVersion(ctx, name, url, textOr(*body, "sha256"), textOr(*body, "signature"),
                                            base::TrimSpace(textOr(*body, "version")));
    } else if (base::TrimSpace(source).empty()) {
      kit::WriteErrorSaid(w, r, 400, "plugin_source_missing", "plugin_source_missing");
      return;
    } else {
      done = Manager->InstallFromSourcePinned(base::WithoutCancel(ctx), name, source, "");
      source.clear();
    }
  }
  if (!done) {
    writeFailure(w, r, installStatus(done.error()), "install_failed", "plugin_install_failed", done.error(),
                 std::nullopt, false);
    return;
  }
  sp::Status s = *done;
  if (!base::TrimSpace(source).empty()) {
    auto [after, st] = Manager->SetSource(ctx, s.Plugin.ID, source);
    if (!st) {
      // The plug-in stays installed: the answer shows it, so that it can
      // be removed or given another source.
      writeFailure(w, r, installStatus(st.error()), "install_failed", "plugin_install_failed", st.error(),
                   after ? after : std::optional<sp::Status>(s), true);
      return;
    }
    if (after) s = *after;
  }
  auditLegacySignature(r, s);
  kit::WriteJSON(w, 201, statusJSON(s));
}

void Plugins::Upgrade(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r) || !requireSession(w, r, "upgrading a storage plugin")) return;
  auto id = idOf(w, r);
  if (!id) return;
  std::pair<std::optional<sp::Status>, base::Status> out;
  bool fromSource = false;
  if (r.header.Get("Content-Type").starts_with("application/json")) {
    auto body = decodeAdminJSON(w, r);
    if (!body) return;
    auto it = body->find("from_source");
    if (it != body->end() && !it->is_null() && !it->is_boolean()) {
      kit::WriteErrorSaid(w, r, 400, "bad_json", "bad_json");
      return;
    }
    if (it == body->end() || !it->is_boolean() || !it->get<bool>()) {
      kit::WriteErrorSaid(w, r, 400, "from_source_required", "from_source_required");
      return;
    }
    fromSource = true;
    out = Manager->UpgradeFromSourcePinned(base::WithoutCancel(r.Context()), *id, "");
  } else {
    auto up = parseMultipart(w, r);
    if (!up) return;
    if (!up->file) {
      kit::WriteErrorSaid(w, r, 400, "file_required", "file_required");
      return;
    }
    out = Manager->UpgradeVersion(r.Context(), *id, up->fileName, *up->file, up->field("signature"),
                                  base::TrimSpace(up->field("version")));
  }
  auto& [s, st] = out;
  if (!st) {
    writeFailure(w, r, fromSource ? installStatus(st.error()) : 400, "upgrade_failed", "plugin_upgrade_failed",
                 st.error(), s, true);
    return;
  }
  if (!s) {
    kit::WriteError(w, r, 500, "internal_error", {}, {"detail", "the upgrade answered no status"});
    return;
  }
  auditLegacySignature(r, *s);
  kit::WriteJSON(w, 200, statusJSON(*s));
}

void Plugins::Patch(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r) || !requireSession(w, r, "changing a storage plugin")) return;
  auto id = idOf(w, r);
  if (!id) return;
  auto body = decodeAdminJSON(w, r);
  if (!body) return;
  std::optional<std::string> source;
  std::optional<bool> enabled;
  if (!textField(*body, "source", source)) {
    kit::WriteErrorSaid(w, r, 400, "bad_json", "bad_json");
    return;
  }
  if (auto it = body->find("enabled"); it != body->end() && !it->is_null()) {
    if (!it->is_boolean()) {
      kit::WriteErrorSaid(w, r, 400, "bad_json", "bad_json");
      return;
    }
    enabled = it->get<bool>();
  }
  if (!source && !enabled) {
    kit::WriteErrorSaid(w, r, 400, "plugin_patch_shape", "plugin_patch_shape");
    return;
  }
  std::optional<sp::Status> last;
  if (source) {
    auto [s, st] = Manager->SetSource(r.Context(), *id, *source);
    if (!st) {
      if (!s) return missing(w, r, st.error());
      kit::WriteErrorSaid(w, r, installStatus(st.error()), "change_failed", "plugin_change_failed",
                          {{"detail", st.error().message()}}, {"detail", st.error().message()});
      return;
    }
    last = s;
  }
  if (enabled) {
    auto s = Manager->SetEnabled(r.Context(), *id, *enabled);
    if (!s) return missing(w, r, s.error());
    last = *s;
  }
  kit::WriteJSON(w, 200, statusJSON(*last));
}

void Plugins::Restart(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r)) return;
  auto id = idOf(w, r);
  if (!id) return;
  auto s = Manager->Restart(r.Context(), *id);
  if (!s) return missing(w, r, s.error());
  kit::WriteJSON(w, 200, statusJSON(*s));
}

void Plugins::Delete(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r) || !requireSession(w, r, "removing a storage plugin")) return;
  auto id = idOf(w, r);
  if (!id) return;
  auto before = Manager->Get(r.Context(), *id);
  if (!before) return missing(w, r, before.error());
  if (auto st = Manager->Remove(r.Context(), *id); !st) return missing(w, r, st.error());
  // A plug-in installed again under this name by hand names no store.
  if (Store) Store->ForgetSource(base::WithoutCancel(r.Context()), before->Plugin.Name, true);
  w.WriteHeader(204);
}

void Register(routes::HandlerSet& set, const std::shared_ptr<const Plugins>& h) {
  set.Set("Plugins.List", [h](http::ResponseWriter& w, http::Request& r) { h->List(w, r); });
  set.Set("Plugins.CheckUpdates", [h](http::ResponseWriter& w, http::Request& r) { h->CheckUpdates(w, r); });
  set.Set("Plugins.Get", [h](http::ResponseWriter& w, http::Request& r) { h->Get(w, r); });
  set.Set("Plugins.Logs", [h](http::ResponseWriter& w, http::Request& r) { h->Logs(w, r); });
  set.Set("Plugins.Install", [h](http::ResponseWriter& w, http::Request& r) { h->Install(w, r); });
  set.Set("Plugins.Upgrade", [h](http::ResponseWriter& w, http::Request& r) { h->Upgrade(w, r); });
  set.Set("Plugins.Patch", [h](http::ResponseWriter& w, http::Request& r) { h->Patch(w, r); });
  set.Set("Plugins.Restart", [h](http::ResponseWriter& w, http::Request& r) { h->Restart(w, r); });
  set.Set("Plugins.Delete", [h](http::ResponseWriter& w, http::Request& r) { h->Delete(w, r); });
}

}  // namespace tavmo::handlers::plugins
