// The link host functions (share_create, share_revoke, share_state,
// share_pin and their public_page_ names): an app hands a file, or a page
// of its own with copies of files, to people outside through a share link.
// A link of an output the job is still writing is promised and opened by
// the job runner once the output is written (pages.cpp).
#include "apps/runtime/sharefn.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apps/runtime/call_impl.h"
#include "apps/runtime/guard.h"
#include "apps/runtime/hostfn_impl.h"
#include "apps/runtime/registry.h"
#include "apps/runtime/scope.h"
#include "base/strings.h"
#include "base/time.h"
#include "catalogue/db/store.h"
#include "catalogue/db/store_records.h"
#include "catalogue/share/share.h"
#include "content/appmanifest/manifest.h"
#include "kit/appclock/appclock.h"
#include "kit/pathkey/pathkey.h"
#include "kit/pluginwire/codec.h"
#include "lib/crypto/random.h"

namespace tavmo::runtime {

namespace fs = std::filesystem;

namespace {

// Compact JSON text; bytes that are not UTF-8 replaced.
std::string shareDump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

constexpr size_t kStateBytes = 65536;
constexpr size_t kMaxLinkFiles = 16;
constexpr size_t kSubjectBytes = 190;
constexpr int64_t kDefaultLinkDays = 30;
constexpr int64_t kMaxLinkDays = 365;

base::Error hostErr(std::string_view code, std::string message) { return HostErr(code, message); }

// The Unicode code points of a text (bytes that do not start one are not
// counted).
size_t codePoints(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The subject trimmed and, past 190 bytes, cut to them (never inside a
// character) followed by "…".
std::string cutSubject(std::string_view subject) {
  std::string s(base::TrimSpace(subject));
  if (s.size() <= kSubjectBytes) return s;
  size_t end = kSubjectBytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) end--;
  return s.substr(0, end) + "…";
}

// The bytes of every file below a folder.
int64_t folderBytes(const fs::path& dir) {
  int64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code k;
    if (it->is_regular_file(k)) {
      auto n = it->file_size(k);
      if (!k) total += static_cast<int64_t>(n);
    }
  }
  return total;
}

struct linkFile {
  std::string ref, name;
};

struct createReq {
  std::string pageID, ref, path, subject, pin;
  int64_t ttl = 0, maxVisits = 0;
  std::string state;
  std::vector<linkFile> files;
  std::optional<pluginwire::PagePurpose> purpose;
};

base::Result<createReq> decodeCreate(std::string_view input) {
  nlohmann::json in = nlohmann::json::parse(input, nullptr, false);
  if (!in.is_object()) return base::Fail(hostErr(kInvalid, "bad json"));
  auto text = [&](const char* k, std::string& out) {
    auto it = in.find(k);
    if (it == in.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto whole = [&](const char* k, int64_t& out) {
    auto it = in.find(k);
    if (it == in.end() || it->is_null()) return true;
    if (!it->is_number_integer()) return false;
    out = it->get<int64_t>();
    return true;
  };
  createReq r;
  if (!text("page_id", r.pageID) || !text("ref", r.ref) || !text("path", r.path) || !text("subject", r.subject) ||
      !text("pin", r.pin) || !whole("ttl_days", r.ttl) || !whole("max_visits", r.maxVisits)) {
    return base::Fail(hostErr(kInvalid, "bad json"));
  }
  if (auto st = in.find("state"); st != in.end() && !st->is_null()) r.state = shareDump(*st);
  if (auto fl = in.find("files"); fl != in.end() && !fl->is_null()) {
    if (!fl->is_array()) return base::Fail(hostErr(kInvalid, "bad json"));
    for (const auto& f : *fl) {
      if (!f.is_object()) return base::Fail(hostErr(kInvalid, "bad json"));
      linkFile lf;
      auto ref = f.find("ref");
      auto name = f.find("name");
      if ((ref != f.end() && !ref->is_null() && !ref->is_string()) ||
          (name != f.end() && !name->is_null() && !name->is_string())) {
        return base::Fail(hostErr(kInvalid, "bad json"));
      }
      if (ref != f.end() && ref->is_string()) lf.ref = ref->get<std::string>();
      if (name != f.end() && name->is_string()) lf.name = name->get<std::string>();
      r.files.push_back(std::move(lf));
    }
  }
  if (auto p = in.find("purpose"); p != in.end() && !p->is_null()) {
    auto purpose = pluginwire::FromJSON<pluginwire::PagePurpose>(*p, pluginwire::Mode::kLenient);
    if (!purpose) return base::Fail(hostErr(kInvalid, "bad json"));
    r.purpose = std::move(*purpose);
  }
  return r;
}

// n decimal digits from the system's random source, one byte each.
base::Result<std::string> randomDigits(size_t n) {
  auto bytes = crypto::RandomBytes(n);
  if (!bytes) return base::Fail(bytes.error());
  std::string out;
  for (unsigned char b : *bytes) out += static_cast<char>('0' + b % 10);
  return out;
}

// Copies the exposed files into folder: records "pub:<i>", files "<i>-<name>".
base::Result<std::vector<PageFileRecord>> copyExposed(const base::Context& ctx, Scope& scope,
                                                      const std::vector<linkFile>& files, const fs::path& folder,
                                                      int64_t app_room) {
  std::vector<PageFileRecord> out;
  int64_t total = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const linkFile& want = files[i];
    auto local = TRY(scope.Spool(ctx, want.ref));
    std::optional<ScopeFile> f = scope.File(want.ref);
    std::string name = SafeName(want.name);
    if (name.empty() && f) name = SafeName(f->Name);
    if (name.empty()) name = "file";
    std::error_code ec;
    auto size = fs::file_size(local, ec);
    if (ec) return base::Fail(hostErr(kInternal, "stat: " + ec.message()));
    const int64_t n = static_cast<int64_t>(size);
    if (n > kMaxExposedFile || total + n > kMaxExposedLink)
      return base::Fail(hostErr(kTooLarge, "exposed files exceed the link limit"));
    if (total + n > app_room)
      return base::Fail(hostErr(kTooLarge, "exposed files exceed what this app's links may hold together (256 MiB)"));
    total += n;
    const std::string file = fmt::format("{}-{}", i, name);
    fs::copy_file(local, folder / file, fs::copy_options::none, ec);
    if (ec) return base::Fail(hostErr(kInternal, "copy: " + ec.message()));
    fs::permissions(folder / file, fs::perms::owner_read | fs::perms::owner_write, ec);
    out.push_back({fmt::format("pub:{}", i), name, file, n, f ? f->Mime : std::string()});
  }
  return out;
}

// The link of a token if it is this app's.
base::Result<model::Share> ownLink(const base::Context& ctx, const Scope& scope, std::string_view token) {
  const CallServices& s = scope.Services();
  if (!s.Store) return base::Fail(hostErr(kNotFound, "no such link"));
  std::string t(base::TrimSpace(token));
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto row = s.Store->GetShareByToken(ctx, t);
  if (!row || row->PluginID != scope.App().ID) return base::Fail(hostErr(kNotFound, "no such link"));
  return *row;
}

appclock::Value linkAnswer(const std::string& token, const std::string& url, std::optional<base::Time> expires,
                           const std::string& pin) {
  appclock::Table t;
  t["token"] = appclock::Value{nlohmann::json(token)};
  t["url"] = appclock::Value{nlohmann::json(url)};
  t["expires_at"] = appclock::Value{expires};
  if (!pin.empty()) t["pin"] = appclock::Value{nlohmann::json(pin)};
  return appclock::Value{std::move(t)};
}

JSONHandler shareCreate(Registry* reg) {
  return [reg](const base::Context& ctx, Scope& scope, std::string_view input) -> base::Result<appclock::Value> {
    createReq req = TRY(decodeCreate(input));
    if (!scope.Writable())
      return base::Fail(hostErr(kPermissionDenied, "public links are created from action jobs only"));
    const std::shared_ptr<share::Service>& shares = reg->Shares();
    if (!shares) return base::Fail(hostErr(kInternal, "share service is not wired"));
    const appmanifest::Manifest& m = scope.App().Manifest;
    const pluginwire::PublicPage* page = nullptr;
    if (!req.pageID.empty()) {
      for (const pluginwire::PublicPage& p : m.PublicPages) {
        if (p.ID == req.pageID) page = &p;
      }
      if (page == nullptr)
        return base::Fail(hostErr(kInvalid, "the manifest declares no public page " + req.pageID));
    }
    if (req.purpose) {
      if (auto ok = appmanifest::CheckPurpose(req.purpose, m.Languages); !ok)
        return base::Fail(hostErr(kInvalid, ok.error().message()));
    }
    if (req.state.size() > kStateBytes) return base::Fail(hostErr(kTooLarge, "state over 64 KiB"));
    if (req.files.size() > kMaxLinkFiles) return base::Fail(hostErr(kTooLarge, "too many files for one link"));
    if (page == nullptr && !req.files.empty()) {
      bool one = req.files.size() == 1 && req.ref.empty() && base::TrimSpace(req.path).empty();
      std::optional<ScopeFile> f = one ? scope.File(req.files[0].ref) : std::nullopt;
      if (f && (!f->Rel.empty() || f->Output)) {
        req.ref = req.files[0].ref;
        req.files.clear();
      } else {
        return base::Fail(hostErr(
            kInvalid,
            "a link without a page hands over no copies - it serves the one file it points at. Name that file with "
            "ref or path: one of this job's inputs, or one of the outputs it is writing"));
      }
    }

    // The file the link is of.
    std::string path(base::TrimSpace(req.path));
    std::string outputRef;
    if (!req.ref.empty()) {
      std::optional<ScopeFile> f = scope.File(req.ref);
      if (!f) {
        return base::Fail(hostErr(kNotFound, "no such file ref " + req.ref +
                                                 ": name one of this job's inputs, or one of the outputs it is writing"));
      }
      if (f->Output) {
        if (!path.empty()) {
          return base::Fail(hostErr(kInvalid, "ref names an output of this job and path names " + path +
                                                  ": a link is of ONE file - pass one or the other"));
        }
        outputRef = req.ref;
      } else if (path.empty()) {
        path = f->Rel;
      }
    }
    if (path.empty() && outputRef.empty()) {
      std::vector<pluginwire::FileRef> inputs = scope.Inputs();
      if (!inputs.empty()) path = inputs.front().PathRel;
    }
    int64_t nodeID = 0;
    if (!outputRef.empty()) {
      if (scope.OutputMode == "none") {
        return base::Fail(hostErr(kInvalid, "this action keeps no outputs (output mode \"none\"), so " + outputRef +
                                                " will never become a file: share one of the job's inputs, or give the "
                                                "action an output"));
      }
    } else {
      if (size_t sep = path.find("://"); sep != std::string::npos) path = path.substr(sep + 3);
      path = std::string(base::Trim(path, "/"));
      if (path.empty())
        return base::Fail(hostErr(kInvalid, "no document for this link: pass ref or path, or run the action on a file"));
      if (page == nullptr && !scope.HasInput(path)) {
        return base::Fail(hostErr(kPermissionDenied, "a link without a page may only share a file this job was given: " +
                                                         path + " is not one of its inputs"));
      }
      if (page != nullptr && !HandedPath(ctx, scope, path)) {
        return base::Fail(hostErr(kPermissionDenied, "path is not a file this call was handed: name an input by ref, "
                                                     "or a file this app keeps state on"));
      }
      const CallServices& s = scope.Services();
      if (!s.Store) return base::Fail(hostErr(kInternal, "the catalogue is not reachable from this call"));
      auto node = s.Store->GetNodeByPath(ctx, scope.StorageID(), pathkey::Hash(scope.StorageID(), "/" + path));
      if (node) {
        nodeID = node->ID;
      } else if (scope.HasInput(path)) {
        if (auto made = reg->CatalogueInput(ctx, scope.App(), scope.StorageID(), path)) nodeID = made->ID;
      }
      if (nodeID <= 0) return base::Fail(hostErr(kNotFound, "no such file: " + path));
    }

    // The person the job runs for may share every input, and hand it over
    // when the link does.
    const model::User* actor = scope.Actor() && scope.Actor()->ID > 0 ? &*scope.Actor() : nullptr;
    if (actor != nullptr) {
      const CallServices& s = scope.Services();
      for (const pluginwire::FileRef& in : scope.Inputs()) {
        if (in.PathRel.empty()) continue;
        if (!ActorHoldsEditor(s, ctx, actor, scope.StorageID(), in.PathRel, scope.App().ID)) {
          return base::Fail(hostErr(kPermissionDenied, "the person this job runs for may not share " + in.Name +
                                                           ": a public link needs editor on the file, as in the Share "
                                                           "dialog"));
        }
        bool handsOver = (page == nullptr && !outputRef.empty()) ||
                         (page == nullptr && std::string(base::Trim(in.PathRel, "/")) == path) ||
                         (page != nullptr && !req.files.empty());
        if (handsOver && !ActorMayDownload(s, ctx, actor, scope.StorageID(), in.PathRel)) {
          return base::Fail(hostErr(kPermissionDenied, "the person this job runs for may not download " + in.Name +
                                                           ", so a public link may not hand it over"));
        }
      }
    }

    // PIN and expiry.
    std::string pin(base::TrimSpace(req.pin));
    if (page != nullptr && page->Pin == "none") pin.clear();
    if (page != nullptr && page->Pin == "required" && pin.empty()) pin = "auto";
    if (pin == "auto") {
      auto digits = randomDigits(6);
      if (!digits) return base::Fail(hostErr(kInternal, "pin: " + digits.error().message()));
      pin = *digits;
    }
    if (!pin.empty()) {
      size_t n = codePoints(pin);
      if (n < static_cast<size_t>(share::kPinMin) || n > static_cast<size_t>(share::kPinMax))
        return base::Fail(hostErr(kInvalid, fmt::format("pin must be {}-{} characters", share::kPinMin, share::kPinMax)));
    }
    int64_t days = req.ttl > 0 ? req.ttl : (page != nullptr && page->DefaultTTLDays > 0 ? page->DefaultTTLDays
                                                                                        : kDefaultLinkDays);
    int64_t cap = page != nullptr && page->MaxTTLDays >= 1 && page->MaxTTLDays <= kMaxLinkDays ? page->MaxTTLDays
                                                                                               : kMaxLinkDays;
    const base::Time now = scope.Now();
    std::optional<base::Time> expires =
        std::chrono::floor<std::chrono::seconds>(now) + std::chrono::hours(24 * std::min(days, cap));

    // What one app's links may hold together.
    const std::string appName = scope.App().Name;
    const CallServices& services = scope.Services();
    if (services.Store) {
      auto live = services.Store->ListAppPluginShares(ctx, scope.App().ID, true, 1, 0);
      if (live && live->Total >= kMaxAppLinks) {
        return base::Fail(hostErr(kTooLarge, fmt::format("this app already has {} links that serve; revoke some first",
                                                         kMaxAppLinks)));
      }
    }
    const fs::path pages(reg->PagesDir(appName));
    int64_t room = kMaxExposedApp - folderBytes(pages);

    // The copies gather in a staging folder.
    auto suffix = crypto::RandomBytes(8);
    if (!suffix) return base::Fail(hostErr(kInternal, "page dir: " + suffix.error().message()));
    const fs::path stage = pages / ("new-" + base::HexEncode(*suffix));
    if (auto made = MakePrivateDir(stage.string()); !made) {
      std::error_code ec;
      fs::create_directories(pages, ec);
      fs::permissions(pages, fs::perms::owner_all, ec);
      if (auto again = MakePrivateDir(stage.string()); !again)
        return base::Fail(hostErr(kInternal, "page dir: " + again.error().message()));
    }
    bool keepStage = false;
    struct dropAtEnd {
      const fs::path& p;
      bool& keep;
      ~dropAtEnd() {
        if (keep) return;
        std::error_code ec;
        fs::remove_all(p, ec);
      }
    } dropStage{stage, keepStage};
    std::vector<PageFileRecord> copies = TRY(copyExposed(ctx, scope, req.files, stage, room));

    share::CreateOpts o;
    o.NodeID = nodeID;
    o.PIN = pin;
    o.ExpiresAt = expires;
    if (req.maxVisits > 0) o.MaxDownloads = req.maxVisits;
    if (actor != nullptr) o.CreatedBy = actor->ID;
    o.CreatedVia = appName;
    o.PluginID = scope.App().ID;
    o.PageID = req.pageID;
    o.Subject = cutSubject(req.subject);
    o.StateJSON = req.state.empty() ? std::string("{}") : req.state;
    o.FilesJSON = PageFilesJSON(copies);
    if (req.purpose) o.PurposeJSON = pluginwire::Encode(*req.purpose);
    if (scope.Root && !scope.Root->Nothing) o.AppRoot = scope.Root->String();
    const std::string label = req.pageID.empty() ? std::string("download link") : "public page " + req.pageID;

    if (!outputRef.empty()) {
      auto token = crypto::RandomBytes(16);
      if (!token) return base::Fail(hostErr(kInternal, "share token: " + token.error().message()));
      o.Token = base::HexEncode(*token);
      o.ExpiresAt = share::ClampExpiry(o.ExpiresAt, shares->MaxTTLDays(ctx), now).first;
      PromisedShare p{outputRef, o, stage.string(), !pin.empty(), label};
      scope.Promise(std::move(p));
      keepStage = true;
      AppLog(scope, label + " promised for " + outputRef + ", opens when the job writes it");
      return linkAnswer(o.Token, reg->LinkURL(ctx, scope.StorageID(), o.Token), o.ExpiresAt, pin);
    }

    auto row = shares->Create(ctx, o);
    if (!row) return base::Fail(hostErr(kInternal, "share row: " + row.error().message()));
    std::error_code ec;
    fs::rename(stage, reg->PageDir(appName, row->Token), ec);
    if (ec) {
      (void)services.Store->DeleteShare(base::WithoutCancel(ctx), row->ID);
      return base::Fail(hostErr(kInternal, "page dir: " + ec.message()));
    }
    keepStage = true;
    AppLog(scope, fmt::format("{} created (share {}), expires {}", label, row->ID,
                              row->ExpiresAt ? base::FormatRFC3339(*row->ExpiresAt) : std::string("never")));
    if (auto app = reg->ByID(scope.App().ID)) reg->AuditShareCreate(ctx, **app, *row, !pin.empty(), "");
    return linkAnswer(row->Token, reg->LinkURL(ctx, scope.StorageID(), row->Token), row->ExpiresAt, pin);
  };
}

JSONHandler shareRevoke() {
  return [](const base::Context& ctx, Scope& scope, std::string_view input) -> base::Result<appclock::Value> {
    auto in = TRY(DecodeInput(input));
    std::string token = TRY(TextField(in, "token"));
    model::Share row = TRY(ownLink(ctx, scope, token));
    if (!row.RevokedAt && !row.IsExpired(scope.Now())) {
      if (auto done = scope.Services().Store->RevokeShare(ctx, row.ID); !done)
        return base::Fail(hostErr(kInternal, done.error().message()));
    }
    return appclock::Value{nlohmann::json{{"ok", true}}};
  };
}

// What an app learns of its page link.
appclock::Value pageFacts(const model::Share& row, base::Time now) {
  appclock::Table t;
  t["page"] = appclock::Value{nlohmann::json(row.PageID)};
  t["subject"] = appclock::Value{nlohmann::json(row.Subject)};
  t["visits"] = appclock::Value{nlohmann::json(row.VisitCount)};
  t["expires_at"] = appclock::Value{row.ExpiresAt};
  t["revoked"] = appclock::Value{nlohmann::json(row.RevokedAt.has_value() || row.IsExpired(now))};
  t["has_pin"] = appclock::Value{nlohmann::json(!row.PinHash.empty())};
  t["pin_recoverable"] = appclock::Value{nlohmann::json(row.PinRecoverable || !row.PinEnc.empty())};
  return appclock::Value{std::move(t)};
}

JSONHandler shareState() {
  return [](const base::Context& ctx, Scope& scope, std::string_view input) -> base::Result<appclock::Value> {
    nlohmann::json in = nlohmann::json::parse(input, nullptr, false);
    if (!in.is_object()) return base::Fail(hostErr(kInvalid, "bad json"));
    auto tok = in.find("token");
    if (tok != in.end() && !tok->is_null() && !tok->is_string()) return base::Fail(hostErr(kInvalid, "bad json"));
    std::string state;
    if (auto st = in.find("state"); st != in.end() && !st->is_null()) state = shareDump(*st);
    model::Share row;
    if (scope.Page) {
      row = *scope.Page;
    } else {
      std::string token = tok != in.end() && tok->is_string() ? tok->get<std::string>() : std::string();
      if (base::TrimSpace(token).empty())
        return base::Fail(hostErr(kInvalid, "token is required outside a page call"));
      row = TRY(ownLink(ctx, scope, token));
    }
    if (!state.empty()) {
      if (state.size() > kStateBytes) return base::Fail(hostErr(kTooLarge, "state over 64 KiB"));
      const CallServices& s = scope.Services();
      if (!s.Store) return base::Fail(hostErr(kInternal, "the catalogue is not reachable from this call"));
      if (auto done = s.Store->UpdateShareAppState(ctx, row.ID, state); !done)
        return base::Fail(hostErr(kInternal, done.error().message()));
      if (scope.Page) scope.Page->StateJSON = state;
      return appclock::Value{nlohmann::json{{"ok", true}}};
    }
    nlohmann::json stored = nlohmann::json::parse(base::TrimSpace(row.StateJSON).empty() ? "{}" : row.StateJSON,
                                                  nullptr, false);
    if (stored.is_discarded()) stored = nlohmann::json::object();
    appclock::Table t;
    t["state"] = appclock::Value{std::move(stored)};
    t["page"] = pageFacts(row, scope.Now());
    return appclock::Value{std::move(t)};
  };
}

JSONHandler sharePIN(Registry* reg) {
  return [reg](const base::Context& ctx, Scope& scope, std::string_view input) -> base::Result<appclock::Value> {
    auto in = TRY(DecodeInput(input));
    std::string token = TRY(TextField(in, "token"));
    if (base::TrimSpace(token).empty()) return base::Fail(hostErr(kInvalid, "token is required"));
    model::Share row = TRY(ownLink(ctx, scope, token));
    if (!scope.Actor() || scope.Actor()->ID <= 0)
      return base::Fail(hostErr(kPermissionDenied, "a link's PIN is read by a person, not by an app"));
    const model::User& who = *scope.Actor();
    const bool creator = row.CreatedBy && *row.CreatedBy == who.ID;
    if (!creator && who.Role != "admin") {
      return base::Fail(hostErr(kPermissionDenied,
                                "only the person who made this link, or an administrator, may read its PIN"));
    }
    std::string pin, reason;
    if (row.PinHash.empty()) {
      reason = "no_pin";
    } else if (!reg->Shares()) {
      reason = "not_recoverable";
    } else if (auto open = reg->Shares()->RevealPIN(&row); open) {
      pin = *open;
    } else if (base::Is(open.error(), share::ErrNoPIN)) {
      reason = "no_pin";
    } else if (base::Is(open.error(), share::ErrNoSecret)) {
      reason = "no_secret_key";
    } else {
      reason = "not_recoverable";
    }
    nlohmann::json meta = {{"revealed", !pin.empty()},
                           {"as_admin", !creator},
                           {"kind", row.Kind},
                           {"plugin", scope.App().Name}};
    if (pin.empty()) meta["reason"] = reason;
    if (const CallServices& s = scope.Services(); s.Store) {
      model::AuditEntry a;
      a.UserID = who.ID;
      a.Action = "share.pin_revealed";
      a.TargetType = "share";
      a.TargetID = std::to_string(row.ID);
      a.Metadata = model::RawJSON(shareDump(meta));
      a.CreatedAt = base::Now();
      (void)s.Store->InsertAuditEntry(base::WithoutCancel(ctx), a);
    }
    nlohmann::json out = {{"pin", pin}};
    if (pin.empty()) out["reason"] = reason;
    return appclock::Value{std::move(out)};
  };
}

}  // namespace

std::map<std::string, JSONHandler> ShareFunctions(Registry* reg) {
  return {{"share_create", shareCreate(reg)},
          {"share_revoke", shareRevoke()},
          {"share_state", shareState()},
          {"share_pin", sharePIN(reg)}};
}

}  // namespace tavmo::runtime
