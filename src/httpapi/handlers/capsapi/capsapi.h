// GET /api/capabilities (and /api/files/capabilities): what this server
// can do, how it is set up and who the caller is, in one JSON object the
// web application reads first. Open to anonymous callers (the sign-in page
// reads it too): they get no service addresses and none of the parts that
// depend on the caller.
//
// The answer starts from the capability inventory's cached record with the
// keys derived from it (encoded once per record the inventory hands out,
// for signed-in and for anonymous callers, and kept as text), then the
// caller's and the request's keys, which read the settings table once per
// answer. Every source below may be absent: an absent source leaves its
// keys out. The fields are set once at start and only read afterwards.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "access/e2epolicy/e2epolicy.h"
#include "catalogue/db/store_fwd.h"
#include "content/archivecli/archivecli.h"
#include "content/capability/capability.h"
#include "content/newdoc/newdoc.h"
#include "httpapi/routes/handler_set.h"
#include "httpapi/tenanturl/tenanturl.h"
#include "kit/e2eformat/escrow.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::capsapi {

// The fixed limits the browser checks before it sends.
inline constexpr int64_t kTagMaxRunes = 64;
inline constexpr int64_t kCommentMaxRunes = 5000;
inline constexpr int64_t kE2ERequestReasonMaxRunes = 2000;
inline constexpr int64_t kAppStateMaxBytes = 16384;
inline constexpr int64_t kAppUISaveChunkBytes = 8 << 20;

class Capabilities {
 public:
  std::shared_ptr<capability::Service> Service;
  std::shared_ptr<db::Store> Store;
  bool MultiTenant = false;
  bool E2EVault = false;
  bool PublicURLSet = false;
  bool CloudEnabled = false;
  std::shared_ptr<const tenanturl::Resolver> Tenants;
  std::optional<e2eformat::EscrowKey> Escrow;
  std::shared_ptr<const e2epolicy::Service> E2EPolicy;
  // The archive policy and whether 7-Zip is there.
  std::shared_ptr<archivecli::Service> Archive;
  // The operations the background queue runs.
  std::vector<std::string> Queued;
  // The instance ceiling of share-link lifetimes in days.
  std::function<int(const base::Context&)> ShareMaxTTLDays;
  // The signed-in user's assistant state.
  std::function<nlohmann::json(const base::Context&)> Assistant;
  // New-document types installed apps offer; set only while apps are on.
  std::function<std::vector<newdoc::Type>(const base::Context&)> AppDocs;
  // The single sign-on buttons for the request's host: {id, label}.
  std::function<std::vector<std::pair<std::string, std::string>>(const http::Request&)> SSO;
  // Whether mail can go out now; absent without a mailer.
  std::function<bool(const base::Context&)> MailReady;
  // Whether short links are offered to the request's caller.
  std::function<bool(const http::Request&)> ShortLinks;
  // The share-link lifetime in days the caller's permission rules set (0:
  // none).
  std::function<int64_t(const base::Context&)> LinkDays;
  // Whether the caller may keep drafts, and how many one may keep.
  std::function<bool(const http::Request&)> DraftsFor;
  std::function<int64_t(const base::Context&)> DraftsLimit;
  // The build's own texts; "unknown" or empty leave commit and built out.
  std::string Release, Commit, Built;

  void Get(http::ResponseWriter& w, http::Request& r) const;

 private:
  // The record's keys and the derived ones as JSON members without the
  // braces, for signed-in and for anonymous callers.
  struct InventoryText {
    std::shared_ptr<const model::Capabilities> Record;
    std::string SignedIn, Anonymous;
  };
  std::shared_ptr<const InventoryText> inventoryText(std::shared_ptr<const model::Capabilities> rec) const;

  mutable std::mutex mu_;
  mutable std::shared_ptr<const InventoryText> inventory_;
};

// Registers "Capabilities.Get".
void Register(routes::HandlerSet& set, std::shared_ptr<const Capabilities> c);

}  // namespace tavmo::handlers::capsapi
