#include "httpapi/handlers/uploadticket/uploadticket.h"

#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/e2epolicy/e2epolicy.h"
#include "base/io.h"
#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "content/quota/quota.h"
#include "edge/clientip/clientip.h"
#include "kit/tempfile/tempfile.h"
#include "kit/tenant/tenant.h"
#include "lib/http/multipart.h"
#include "signin/loginguard/loginguard.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/names.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/scopedops/ai_errors.h"
#include "httpapi/tenanturl/tenanturl.h"

namespace tavmo::handlers::uploadticket {

namespace {

constexpr int kTicketAttemptsPerHour = 120;
constexpr int64_t kMintBodyLimit = 1 << 20;

constexpr std::string_view kHintUnknown =
    "Unknown ticket, or it was already used (a ticket accepts exactly one upload). Mint a new one and upload to the "
    "new URL.";
constexpr std::string_view kHintBody =
    "Send the file either as the raw request body (`curl -T <file> <url>`) or as multipart with a field named "
    "`file` (`curl -F file=@<file> <url>`). This ticket is still valid.";

void ticketRefusal(http::ResponseWriter& w, int status, std::string_view code, std::string_view hint,
                   const nlohmann::json& extra = nlohmann::json::object()) {
  nlohmann::json j{{"error", code}, {"hint", hint}};
  for (auto it = extra.begin(); it != extra.end(); ++it) j[it.key()] = it.value();
  kit::WriteJSON(w, status, j);
}

// The file an upload carries: the raw body or a multipart form's "file"
// part spooled to a temporary file (at most max+1 bytes of it).
struct ticketFile {
  base::Reader* body = nullptr;
  int64_t length = -1;
  std::unique_ptr<base::File> spooled;
  std::unique_ptr<tempfile::Remover> remover;
};

bool ticketMultipart(std::string_view content_type) {
  return content_type.size() > 18 && base::ToLower(content_type.substr(0, 19)) == "multipart/form-data";
}

base::Result<ticketFile> ticketBody(http::Request& r, int64_t max_bytes, const std::string& spool_dir) {
  ticketFile f;
  std::string ct = r.header.Get("Content-Type");
  if (!ticketMultipart(ct)) {
    f.body = &r.Body();
    f.length = r.content_length;
    return f;
  }
  auto boundary = http::MultipartBoundary(ct);
  if (!boundary) return base::Fail(base::Error("bad multipart"));
  http::MultipartReader form(r.Body(), *boundary);
  while (true) {
    auto part = form.NextPart();
    if (!part) return base::Fail(base::Error("bad multipart"));
    if (*part == nullptr) return base::Fail(base::Error("missing file field"));
    if ((*part)->FormName() != "file") continue;
    std::filesystem::path dir =
        spool_dir.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(spool_dir);
    auto tmp = tempfile::Create(dir, "tavmo-ticket-", "");
    if (!tmp) return base::Fail(tmp.error());
    f.remover = std::make_unique<tempfile::Remover>(tmp->Path);
    base::LimitReader capped(**part, max_bytes + 1);
    auto n = base::Copy(r.Context(), *tmp->File, capped);
    if (!n) return base::Fail(base::Error("bad multipart"));
    if (auto s = tmp->File->Close(); !s) return base::Fail(s.error());
    // Read back through a descriptor of its own (the temporary is
    // write-only).
    auto back = base::File::Open(tmp->Path);
    if (!back) return base::Fail(back.error());
    f.length = *n;
    f.spooled = std::move(*back);
    f.body = f.spooled.get();
    return f;
  }
}


}  // namespace

bool addressLimiter::Allow(std::string_view address, base::Time now) {
  std::string key = loginguard::IPSubject(address);
  std::lock_guard lock(mu_);
  auto& times = seen_[key];
  while (!times.empty() && now - times.front() >= window_) times.pop_front();
  if (static_cast<int>(times.size()) >= max_) return false;
  times.push_back(now);
  // Keys whose window emptied are dropped now and then.
  if (seen_.size() > 100000) {
    std::erase_if(seen_, [&](const auto& kv) { return kv.second.empty() || now - kv.second.back() >= window_; });
  }
  return true;
}

void WriteAIError(http::ResponseWriter& w, const base::Error& err) { scopedops::WriteAIError(w, err); }

struct TicketUpload::minter {
  base::Context ctx;
  std::string dest;
  std::string reason;
};

TicketUpload::minter TicketUpload::asMinter(const base::Context& ctx, const scopedops::UploadTicket& t) const {
  minter out;
  db::Store* store = ops->Store().get();
  bool scoped = multiTenant || t.Scoped;
  kit::TicketCaller who = kit::TicketMinter(ctx, store, multiTenant, t.OwnerID, t.TokenID);
  if (!who.failure.empty() || !who.account) {
    out.reason = who.failure.empty() ? "account" : who.failure;
    return out;
  }
  base::Context c = kit::AsTicketMinter(ctx, store, multiTenant, *who.account, who.token);
  if (scoped) {
    auto scope = tenant::FromContext(c);
    if (!scope || scope->ProviderID != t.TenantID) {
      out.reason = "tenant";
      return out;
    }
    if (!scope->IsSupertenant && !scope->CanAccessStorage(t.StorageID)) {
      out.reason = "storage";
      return out;
    }
  }
  auto st = store->GetStorage(c, t.StorageID);
  if (!st) {
    out.reason = "storage";
    return out;
  }
  out.ctx = quota::WithOwner(c, t.OwnerID);
  out.dest = st->Name + "://" + std::string(base::Trim(t.Rel, "/"));
  return out;
}

void TicketUpload::refuseSpent(http::ResponseWriter& w, std::string_view text, const scopedops::UploadTicket& t,
                               std::string_view reason) const {
  tickets->consume(text);
  base::DefaultLogger().Warn("upload ticket: refused at the redeem, nothing written",
                             {{"reason", reason}, {"minted_for", t.Path}, {"storage_id", t.StorageID},
                              {"owner_id", t.OwnerID}});
  ticketRefusal(w, 404, "ticket_not_found", kHintUnknown);
}

void TicketUpload::Upload(http::ResponseWriter& w, http::Request& r) const {
  if (limiter && !limiter->Allow(clientip::Of(r), base::Now())) {
    ticketRefusal(w, 429, "rate_limited",
                  "Too many upload attempts from this address. Wait a minute, then retry the same URL - the ticket is "
                  "still valid.");
    return;
  }
  std::string text = r.PathValue("ticket");
  auto claimed = tickets->claim(text);
  if (!claimed) {
    if (base::Is(claimed.error(), kit::kErrTicketExpired)) {
      ticketRefusal(w, 410, "ticket_expired",
                    "This ticket has expired. Mint a new one (file_upload_ticket / POST /api/ai/upload/ticket) and "
                    "upload to the new URL.");
    } else if (base::Is(claimed.error(), kit::kErrTicketInUse)) {
      ticketRefusal(w, 409, "ticket_in_use",
                    "Another transfer is already using this ticket. Wait for it to finish - do not start a second "
                    "upload to the same URL.");
    } else {
      ticketRefusal(w, 404, "ticket_not_found", kHintUnknown);
    }
    return;
  }
  const scopedops::UploadTicket& t = *claimed;
  minter m = asMinter(r.Context(), t);
  if (!m.reason.empty()) {
    refuseSpent(w, text, t, m.reason);
    return;
  }
  auto file = ticketBody(r, t.MaxBytes, spoolDir);
  if (!file) {
    tickets->release(text);
    ticketRefusal(w, 400, file.error().message(), kHintBody);
    return;
  }
  if (file->length < 0) {
    tickets->release(text);
    ticketRefusal(w, 411, "content_length_required",
                  "The body arrived chunked, with no Content-Length. Upload with `curl -T <file> <url>`, which always "
                  "sends a length. This ticket is still valid.");
    return;
  }
  if (file->length > t.MaxBytes) {
    tickets->release(text);
    ticketRefusal(w, 413, "file_too_large",
                  "The file is larger than this ticket allows. THE TICKET IS STILL VALID - retry the same URL with a "
                  "file of at most max_bytes; you do not need a new ticket.",
                  {{"max_bytes", t.MaxBytes}, {"sent_bytes", file->length}});
    return;
  }
  base::Context wctx = t.AllowPlaintext ? scopedops::WithPlaintextConsent(m.ctx) : m.ctx;
  auto written = ops->WriteStreamOn(wctx, t.StorageID, m.dest, *file->body, file->length);
  if (!written) {
    const base::Error& err = written.error();
    if (base::Is(err, scopedops::kErrWrongTicketStorage)) {
      refuseSpent(w, text, t, "storage");
      return;
    }
    tickets->release(text);
    if (scopedops::WriteE2ERefusal(w, r, err)) return;
    int status = 503;
    std::string_view code = "storage_unavailable";
    std::string_view hint =
        "The storage backend refused the write - this is not your request. The ticket is still valid: retry it "
        "later, and tell the user storage is down if it keeps failing.";
    if (quota::IsFileTooLarge(err)) {
      status = 413, code = "file_too_large",
      hint = "The file is larger than the ticket owner's per-file upload limit. Retrying will not help; upload a "
             "smaller file.";
    } else if (base::Is(err, quota::kErrExceeded)) {
      status = 507, code = "quota_exceeded",
      hint = "The ticket owner is out of storage. Free space or raise the quota; retrying will not help until then.";
    } else if (base::Is(err, storage::ErrReadOnly)) {
      status = 403, code = "read_only", hint = "The destination storage is read-only. Mint a ticket for a writable "
                                               "storage instead.";
    } else if (base::Is(err, scopedops::kErrAccessDenied)) {
      status = 403, code = "forbidden",
      hint = "The ticket owner no longer has permission to write there. Ask for access, or mint a ticket for a path "
             "you can write.";
    } else if (base::Is(err, scopedops::kErrPlaintextIntoEncrypted)) {
      status = 409, code = "e2e_plaintext_refused",
      hint = "The destination is now inside an end-to-end encrypted folder, and tavmo holds no key to encrypt the "
             "upload with. Upload it through the tavmo web UI with the folder unlocked, or mint a new ticket with "
             "allow_plaintext=true to store it unencrypted on purpose.";
    }
    if (!base::Is(err, e2epolicy::ErrPolicyUndecided)) {
      base::DefaultLogger().Error("upload ticket: write failed",
                                  {{"dest", m.dest}, {"size", file->length}, {"code", code}, {"err", err}});
    }
    ticketRefusal(w, status, code, hint);
    return;
  }
  tickets->consume(text);
  kit::WriteJSON(w, 200, nlohmann::json{{"entry", *written}});
}

void TicketUpload::Mint(http::ResponseWriter& w, http::Request& r) const {
  auto body = http::ReadBody(r, kMintBodyLimit);
  nlohmann::json j = body ? nlohmann::json::parse(*body, nullptr, false) : nlohmann::json();
  if (!body || !j.is_object()) {
    kit::WriteBadJSON(w, r);
    return;
  }
  auto text = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : ""; };
  auto number = [&](const char* k) -> int64_t {
    return j.contains(k) && j[k].is_number_integer() ? j[k].get<int64_t>() : 0;
  };
  for (const char* k : {"path"}) {
    if (j.contains(k) && !j[k].is_string()) {
      kit::WriteBadJSON(w, r);
      return;
    }
  }
  for (const char* k : {"expires_in_seconds", "max_bytes"}) {
    if (j.contains(k) && !j[k].is_null() && !j[k].is_number_integer()) {
      kit::WriteBadJSON(w, r);
      return;
    }
  }
  bool plaintext = j.contains("allow_plaintext") && j["allow_plaintext"].is_boolean() && j["allow_plaintext"];
  auto info = ops->CreateUploadTicket(r.Context(), text("path"), number("expires_in_seconds"), number("max_bytes"),
                                      plaintext);
  if (!info) {
    WriteAIError(w, info.error());
    return;
  }
  kit::WriteJSON(w, 200, nlohmann::json(*info));
}

std::shared_ptr<TicketUpload> NewTicketUpload(std::shared_ptr<db::Store> store, kit::StorageResolverFunc drivers,
                                              std::shared_ptr<scopedops::UploadTicketStore> tickets, std::string public_url) {
  auto t = std::make_shared<TicketUpload>();
  t->ops = std::make_shared<scopedops::AIOps>(std::move(store), std::move(drivers), std::move(public_url));
  t->ops->AttachTickets(tickets);
  t->tickets = std::move(tickets);
  t->limiter = std::make_shared<addressLimiter>(kTicketAttemptsPerHour, std::chrono::hours(1));
  return t;
}

void RegisterTicketUpload(routes::HandlerSet& set, const std::shared_ptr<TicketUpload>& t) {
  set.Set("TicketUpload.Upload", [t](http::ResponseWriter& w, http::Request& r) { t->Upload(w, r); });
  set.Set("AI.UploadTicket", [t](http::ResponseWriter& w, http::Request& r) { t->Mint(w, r); });
}

}  // namespace tavmo::handlers::uploadticket
