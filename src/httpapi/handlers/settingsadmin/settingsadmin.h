// The settings endpoints of the administration: /api/admin/settings (the
// catalogue's settings table read whole and written by key, and a test of
// the mail settings), /api/admin/instance-settings (the configuration
// values an administrator changes at run time) and /api/admin/protection
// (retention, link and draft limits and the virus scanner's settings).
//
// Secrets are never answered ("***"); with a secret key they are sealed
// before they are stored, and "***" sent back keeps the stored one, also
// on a single-key write. A saved mail password does not follow a changed
// mail server or a weaker connection unless it is typed again. A tenant's
// administrator writes only its own branding; everything else here is the
// platform operator's. The AI assistant's rows ("assistant.*") are written
// only by its own administration (/api/admin/assistant).
//
// The handler records are built once at start and only read afterwards;
// their operations run on many request threads at once.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/share/share.h"
#include "content/mailer/mailer.h"
#include "httpapi/handlers/kit/mail.h"
#include "httpapi/routes/handler_set.h"
#include "kit/secretbox/secretbox.h"
#include "lib/http/handler.h"
#include "signin/loginguard/loginguard.h"

namespace tavmo::handlers::settingsadmin {

// Checks a branding key's value (a "branding." key, or a tenant's own
// "tenant.<id>.branding." key); the error's text is the refusal.
using BrandingCheck = std::function<base::Status(std::string_view key, std::string_view value)>;
// Checks the operator's style sheet ("ui.custom_css").
using CSSCheck = std::function<base::Status(std::string_view css)>;
// Sets the instance's encryption policy (one of the four words) for the
// request's caller, who is named in its audit entry.
using PolicySetter = std::function<base::Status(const http::Request& r, std::string_view policy)>;

class Settings {
 public:
  std::shared_ptr<db::Store> Store;
  std::shared_ptr<mailer::Service> Mailer;     // may be null: no mail
  std::shared_ptr<kit::MailDrawer> Templates;  // may be null: the built-in mails
  std::shared_ptr<loginguard::Guard> LoginGuard;  // may be null
  secretbox::Box Box;                             // disabled: secrets stay plain text
  bool DemoMode = false;
  // Branding and style-sheet checks; while absent those keys are refused
  // with 503 "branding_unavailable", never stored unchecked.
  BrandingCheck CheckBranding;
  CSSCheck CheckCSS;
  // Caches to drop after a write of their keys; may be empty.
  std::function<void()> InvalidateBranding;
  std::function<void()> InvalidateAppearance;
  // Absent: the policy is stored as the instance setting "e2e.policy".
  PolicySetter SetE2EPolicy;

  // GET /api/admin/settings.
  void List(http::ResponseWriter& w, http::Request& r) const;
  // PATCH /api/admin/settings {key: value, ...}.
  void Update(http::ResponseWriter& w, http::Request& r) const;
  // PUT /api/admin/settings/{key} {"value": text}.
  void Set(http::ResponseWriter& w, http::Request& r) const;
  // POST /api/admin/settings/smtp-test {"to": address}.
  void SMTPTest(http::ResponseWriter& w, http::Request& r) const;
};

class InstanceSettings {
 public:
  std::shared_ptr<db::Store> Store;

  // GET /api/admin/instance-settings[?group=].
  void Get(http::ResponseWriter& w, http::Request& r) const;
  // PATCH /api/admin/instance-settings {key: value, ...}.
  void Patch(http::ResponseWriter& w, http::Request& r) const;
};

class Protection {
 public:
  std::shared_ptr<db::Store> Store;
  std::shared_ptr<const share::Service> Shares;  // may be null: no links counted

  // GET /api/admin/protection.
  void Get(http::ResponseWriter& w, http::Request& r) const;
  // PATCH /api/admin/protection.
  void Patch(http::ResponseWriter& w, http::Request& r) const;
};

// Registers "Settings.List", ".Update", ".Set", ".SMTPTest",
// "InstanceSettings.Get", ".Patch", "Protection.Get" and ".Patch".
void RegisterSettings(routes::HandlerSet& set, std::shared_ptr<const Settings> settings,
                      std::shared_ptr<const InstanceSettings> instance, std::shared_ptr<const Protection> protection);

}  // namespace tavmo::handlers::settingsadmin
