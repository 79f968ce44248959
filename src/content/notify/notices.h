// Notices the system writes itself: the bot check fell back or is
// misconfigured, a directory sign-in met an older account in another tenant,
// saved roles lost Encrypt, a tenant's own domain stopped or works again,
// no virus scanner answers.
//
// Each builder answers a ready event to hand to Send. It carries its title
// and body in the default language and, in its meta under "title_<code>" and
// "body_<code>", in every built-in language, so that each reader, mail or
// webhook shows it in its own. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "access/permgap/permgap.h"
#include "catalogue/model/accounts.h"
#include "content/notify/event.h"

namespace tavmo::notify {

// The bot check fell back to the local proof of work count times within
// the last minutes; cause is the last failure's code, form the form checked.
Event CaptchaFallback(int64_t count, int64_t minutes, std::string_view cause, std::string_view form);
// The chosen bot check provider cannot be used (reason: a reason code).
Event CaptchaMisconfigured(std::string_view reason, std::string_view form);
// A directory sign-in to one tenant found an older account of that name in
// another; provider is the sign-in driver's name.
Event LegacyAccountElsewhere(std::string_view provider, std::string_view account, std::string_view account_tenant,
                             std::string_view login_tenant);
// count saved roles allow adding files but not encrypting; none: every
// administrator (a broadcast).
Event PermissionGaps(std::optional<int64_t> user, int64_t count);
// A tenant's own domain stopped working (suspended) or works again, told
// to one of its administrators.
Event TenantDomainChanged(int64_t user, const model::ProviderDomain* domain, bool suspended);
// No virus scanner answers (reason: the probe's words); new files wait
// for their scan. Told once per outage to every administrator.
Event AntivirusUnavailable(std::string_view reason);
// A newer release of the storage plug-in name is offered by its source;
// its notes ride in the meta as text. Told to every administrator.
Event PluginUpdateAvailable(std::string_view name, std::string_view version, std::string_view notes);
// Why a domain check failed, in lang; empty without a record.
std::string DomainReason(std::string_view lang, const model::ProviderDomain* domain);

// Tells the roles' gaps through a notification service.
class GapNotices final : public permgap::Notifier {
 public:
  explicit GapNotices(std::shared_ptr<Service> service) : service_(std::move(service)) {}
  base::Status PermissionGaps(const base::Context& ctx, std::optional<int64_t> account_id, int64_t count) override;

 private:
  std::shared_ptr<Service> service_;
};

}  // namespace tavmo::notify
