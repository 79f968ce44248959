// One-shot upload tickets: the in-memory store and minting through the core.
#include <fmt/format.h>

#include "backends/storage/guards.h"
#include "base/strings.h"
#include "kit/tenant/tenant.h"
#include "lib/crypto/random.h"
#include "signin/auth/token.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/scopedops/internal.h"
#include "httpapi/tenanturl/tenanturl.h"

namespace tavmo::handlers::scopedops {

namespace {

constexpr std::string_view kTicketNext =
    "Run one of the lines above ON THE MACHINE THAT HOLDS THE FILE, replacing <local-file> with its full path. No "
    "token or header is needed. If you cannot run shell commands, give the line to the user and ask them to run it. "
    "A successful upload answers {\"entry\":{...}}; confirm the size with file_info afterwards.";

}  // namespace

int64_t ticketLifetime(int64_t asked) {
  if (asked <= 0) return kTicketDefaultLifetime;
  return std::min(asked, kTicketMaxLifetime);
}

int64_t ticketMaxBytes(int64_t asked) {
  return asked >= 1 && asked < kTicketDefaultMaxBytes ? asked : kTicketDefaultMaxBytes;
}

base::Result<uploadTicketInfo> AIOps::CreateUploadTicket(const base::Context& ctx, std::string_view path,
                                                         int64_t expires_in, int64_t max_bytes,
                                                         bool allow_plaintext) const {
  if (!tickets_) return base::Fail(storage::ErrUnsupported);
  const model::User* user = auth::UserFrom(ctx);
  if (user == nullptr || user->ID <= 0) return base::Fail(kErrAccessDenied);
  auto [st, rel] = TRY(resolveStorage(ctx, path));
  if (rel.empty()) return base::Fail(deniedErr("path required", kErrBadRequest));
  if (st.ReadOnly) return base::Fail(storage::ErrReadOnly);
  TRY(gate(ctx, &st, {aiPlainWrite(rel)}));
  std::string need = writeNeed(ctx, st, rel);
  TRY(can(ctx, st, rel, need));
  TRY(newLeafErr(need, rel));
  base::Context c = allow_plaintext ? WithPlaintextConsent(ctx) : ctx;
  TRY(plaintextRefusal(c, st, AIParent(rel)));
  storage::DriverPtr drv = TRY(resolver_(st.ID));
  if (auto target = storage::EnsureFileTarget(ctx, drv.get(), rel); !target) {
    if (!base::Is(target.error(), storage::ErrKindMismatch)) return base::Fail(target.error());
    std::string given(base::TrimRight(path, "/"));
    return base::Fail(deniedErr(fmt::format("{} already exists as a FOLDER. A ticket uploads one file, so `path` must "
                                            "be the full destination file path (e.g. {}), not the folder to put it in",
                                            base::Quote(path), base::Quote(given + "/<filename>")),
                                storage::ErrKindMismatch));
  }
  int64_t lifetime = ticketLifetime(expires_in);
  UploadTicket t;
  t.StorageID = st.ID;
  t.Rel = rel;
  t.Path = aiAddress(st.Name, rel);
  t.OwnerID = user->ID;
  if (const model::APIToken* tok = auth::TokenFrom(ctx)) t.TokenID = tok->ID;
  if (auto scope = tenant::FromContext(ctx)) {
    t.Scoped = true;
    t.TenantID = scope->ProviderID;
  }
  t.MaxBytes = ticketMaxBytes(max_bytes);
  t.ExpiresAt = base::Now() + std::chrono::seconds(lifetime);
  t.AllowPlaintext = allow_plaintext;
  uploadTicketInfo info;
  info.path = t.Path;
  info.max_bytes = t.MaxBytes;
  info.ticket = TRY(tickets_->mint(std::move(t)));
  std::string base = tenants_ ? tenants_->ForStorage(ctx, st.ID) : std::string(base::TrimRight(publicURL_, "/"));
  info.url = base + "/u/" + info.ticket;
  info.expires_at = base::FormatRFC3339(base::Now() + std::chrono::seconds(lifetime));
  info.curl = "curl -T <local-file> " + info.url;
  info.powershell = "Invoke-WebRequest -Method Put -InFile <local-file> -Uri " + info.url;
  info.next = std::string(kTicketNext);
  return info;
}

}  // namespace tavmo::handlers::scopedops
