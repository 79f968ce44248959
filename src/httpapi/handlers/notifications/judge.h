// The judge of one caller's bell: whether a notification row may be shown
// to that caller. Made per request (or per person view) and thrown away
// afterwards; it caches one access set and one storage name per storage id
// for its life and is used from one thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/sharing.h"
#include "content/notify/service.h"
#include "httpapi/handlers/kit/access.h"
#include "kit/tenant/tenant.h"
#include "signin/confine/confine.h"

namespace tavmo::handlers::notifications {

class BellJudge {
 public:
  // root: the caller's confinement root, none for a person view.
  BellJudge(const base::Context& ctx, db::Store* store, kit::ACLResolver* acl, model::User user, notify::Bell bell,
            std::optional<confine::Root> root);

  // Whether the caller may see row.
  bool keep(const model::Notification& row);
  bool rooted() const { return root_.has_value(); }
  notify::Bell bell() const { return bell_; }

 private:
  bool inRoot(std::string_view event, std::string_view meta);
  bool digestInRoot(const nlohmann::json& meta);
  bool memberCanSee(int64_t storage_id, std::string_view path);
  std::string storageName(int64_t storage_id);

  base::Context ctx_;
  db::Store* store_;
  kit::ACLResolver* acl_;
  model::User user_;
  notify::Bell bell_;
  std::optional<tenant::Scope> scope_;
  bool confined_ = false;
  std::optional<confine::Root> root_;
  std::map<int64_t, kit::SetPtr> sets_;
  std::map<int64_t, std::string> names_;
};

}  // namespace tavmo::handlers::notifications
