// The bell endpoints: the caller's page, its unread count and read marks,
// each judged by the caller's bell, tenant and confinement root.
#include <charconv>

#include <nlohmann/json.hpp>

#include "catalogue/model/json.h"
#include "catalogue/db/store.h"
#include "content/notify/compose.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/notifications/judge.h"
#include "httpapi/handlers/notifications/notifications.h"
#include "httpapi/handlers/notifications/page_query.h"
#include "signin/auth/user.h"
#include "signin/confine/confine.h"

namespace tavmo::handlers::notifications {

namespace {

constexpr int64_t kMarkPass = 500;
constexpr int kMarkPasses = 10;

}  // namespace

std::optional<int64_t> decimal(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

const model::User* personCaller(const Notifications& h, http::ResponseWriter& w, const http::Request& r) {
  if (!h.Service) {
    kit::WriteErrorText(w, 503, "notifications offline");
    return nullptr;
  }
  const model::User* u = auth::UserFrom(r.Context());
  if (u == nullptr) kit::WriteErrorText(w, 401, "unauthorized");
  return u;
}

PageQuery readPageQuery(const http::Request& r) {
  PageQuery q;
  q.unread = r.QueryValue("unread") == "true";
  q.limit = decimal(r.QueryValue("limit")).value_or(0);
  q.offset = decimal(r.QueryValue("offset")).value_or(0);
  return q;
}

void writePage(http::ResponseWriter& w, const model::User* reader, db::Page<model::Notification> page,
               const PageQuery& q) {
  notify::SayRows(notify::PersonLang(reader), page.Items);
  nlohmann::json items = nlohmann::json::array();
  for (const auto& row : page.Items) items.push_back(row);
  kit::WriteJSON(w, 200,
                 nlohmann::json{{"items", std::move(items)}, {"total", page.Total}, {"limit", q.limit},
                                {"offset", q.offset}});
}

bool PlatformOperator(const base::Context& ctx) {
  auto scope = tenant::FromContext(ctx);
  return scope && scope->IsSupertenant;
}

notify::Bell BellFor(const base::Context& ctx, const model::User* user) {
  if (user == nullptr || user->Role != "admin") return notify::Bell::Member;
  if (kit::ConfinedScope(ctx)) return notify::Bell::TenantAdmin;
  if (PlatformOperator(ctx)) return notify::Bell::Operator;
  return notify::Bell::Admin;
}

namespace {

// Whether a bell page must walk the rows through the judge.
bool judged(notify::Bell bell, bool rooted) { return !notify::Unconfined(bell) || rooted; }

BellJudge requestJudge(const Notifications& h, const base::Context& ctx, const model::User& user) {
  return BellJudge(ctx, h.Store.get(), h.ACL.get(), user, BellFor(ctx, &user), confine::CallerRoot(ctx));
}

}  // namespace

base::Result<db::Page<model::Notification>> Notifications::bellRead(const base::Context& ctx, const model::User& user,
                                                                     bool unread_only, int64_t limit,
                                                                     int64_t offset) const {
  auto judge = std::make_shared<BellJudge>(requestJudge(*this, ctx, user));
  if (!judged(judge->bell(), judge->rooted()))
    return Service->List(ctx, user.ID, judge->bell(), unread_only, limit, offset);
  notify::RowFilter keep = [judge](const model::Notification& row) { return judge->keep(row); };
  return Service->ListVisible(ctx, user.ID, judge->bell(), unread_only, limit, offset, keep,
                              judge->rooted() ? keep : notify::RowFilter());
}

void Notifications::List(http::ResponseWriter& w, http::Request& r) const {
  const model::User* u = personCaller(*this, w, r);
  if (u == nullptr) return;
  PageQuery q = readPageQuery(r);
  auto page = bellRead(r.Context(), *u, q.unread, q.limit, q.offset);
  if (!page) {
    kit::WriteErrorText(w, 500, page.error().message());
    return;
  }
  writePage(w, u, std::move(*page), q);
}

void Notifications::UnreadCount(http::ResponseWriter& w, http::Request& r) const {
  const model::User* u = personCaller(*this, w, r);
  if (u == nullptr) return;
  const base::Context& ctx = r.Context();
  notify::Bell bell = BellFor(ctx, u);
  base::Result<int64_t> count = 0;
  if (judged(bell, confine::CallerRoot(ctx).has_value())) {
    auto page = bellRead(ctx, *u, true, 1, 0);
    if (page) {
      count = page->Total;
    } else {
      count = base::Fail(page.error());
    }
  } else {
    count = Service->UnreadCount(ctx, u->ID, bell);
  }
  if (!count) {
    kit::WriteErrorText(w, 500, count.error().message());
    return;
  }
  kit::WriteJSON(w, 200, nlohmann::json{{"count", *count}});
}

void Notifications::MarkRead(http::ResponseWriter& w, http::Request& r) const {
  const model::User* u = personCaller(*this, w, r);
  if (u == nullptr) return;
  auto id = decimal(r.PathValue("id"));
  if (!id) {
    kit::WriteErrorText(w, 400, "bad id");
    return;
  }
  const base::Context& ctx = r.Context();
  BellJudge judge = requestJudge(*this, ctx, *u);
  // The row as the caller's judge sees it; a row that does not exist is
  // nothing to mark.
  std::optional<model::Notification> row;
  if (Store) {
    auto got = Store->GetNotification(ctx, *id);
    if (got) {
      row = std::move(*got);
    } else if (!db::IsNotFound(got.error())) {
      if (judge.rooted()) {
        w.WriteHeader(204);
        return;
      }
      kit::WriteErrorText(w, 500, got.error().message());
      return;
    }
  }
  bool visible = row && judge.keep(*row);
  if (judge.rooted() && !visible) {
    w.WriteHeader(204);
    return;
  }
  if (auto st = Service->MarkRead(ctx, *id, u->ID); !st) {
    kit::WriteErrorText(w, 500, st.error().message());
    return;
  }
  if (row && !row->UserID && visible) {
    if (auto st = Service->MarkBroadcastsRead(ctx, u->ID, {*id}); !st) {
      kit::WriteErrorText(w, 500, st.error().message());
      return;
    }
  }
  w.WriteHeader(204);
}

void Notifications::MarkAllRead(http::ResponseWriter& w, http::Request& r) const {
  const model::User* u = personCaller(*this, w, r);
  if (u == nullptr) return;
  const base::Context& ctx = r.Context();
  if (!confine::CallerRoot(ctx)) {
    base::Status st = Service->MarkAllRead(ctx, u->ID);
    if (st) st = Service->MarkAllBroadcastsRead(ctx, u->ID);
    if (!st) {
      kit::WriteErrorText(w, 500, st.error().message());
      return;
    }
    w.WriteHeader(204);
    return;
  }
  // A caller held to a folder marks only what it can see, in bounded passes.
  for (int pass = 0; pass < kMarkPasses; ++pass) {
    auto page = bellRead(ctx, *u, true, kMarkPass, 0);
    if (!page) {
      kit::WriteErrorText(w, 500, page.error().message());
      return;
    }
    std::vector<int64_t> broadcasts;
    for (const auto& row : page->Items) {
      if (!row.UserID) {
        broadcasts.push_back(row.ID);
        continue;
      }
      if (auto st = Service->MarkRead(ctx, row.ID, u->ID); !st) {
        kit::WriteErrorText(w, 500, st.error().message());
        return;
      }
    }
    if (!broadcasts.empty()) {
      if (auto st = Service->MarkBroadcastsRead(ctx, u->ID, broadcasts); !st) {
        kit::WriteErrorText(w, 500, st.error().message());
        return;
      }
    }
    if (int64_t(page->Items.size()) < kMarkPass) break;
  }
  w.WriteHeader(204);
}

notify::ReaderView Notifications::PersonView(const base::Context& ctx, const model::User& user) const {
  notify::ReaderView view;
  view.bell = BellFor(ctx, &user);
  if (notify::Unconfined(view.bell)) return view;
  auto judge = std::make_shared<BellJudge>(ctx, Store.get(), ACL.get(), user, view.bell, std::nullopt);
  view.keep = [judge](const model::Notification& row) { return judge->keep(row); };
  return view;
}

base::Result<notify::ReaderView> Notifications::DigestViewer(const base::Context& ctx, int64_t user_id) const {
  if (!Store) return base::Fail(base::Error("notifications: no store"));
  auto user = Store->GetUser(ctx, user_id);
  if (!user) return base::Fail(user.error());
  base::Context scoped = UserScope ? UserScope(ctx, *user) : ctx;
  return PersonView(scoped, *user);
}

void RegisterNotifications(routes::HandlerSet& set, const std::shared_ptr<Notifications>& h) {
  using Op = void (Notifications::*)(http::ResponseWriter&, http::Request&) const;
  for (auto [action, op] : {std::pair<const char*, Op>{"Notifications.List", &Notifications::List},
                            {"Notifications.UnreadCount", &Notifications::UnreadCount},
                            {"Notifications.MarkRead", &Notifications::MarkRead},
                            {"Notifications.MarkAllRead", &Notifications::MarkAllRead},
                            {"Notifications.GetSettings", &Notifications::GetSettings},
                            {"Notifications.UpdateSettings", &Notifications::UpdateSettings},
                            {"Notifications.AdminList", &Notifications::AdminList},
                            {"Notifications.AdminTest", &Notifications::AdminTest},
                            {"Notifications.AdminWebhookConfig", &Notifications::AdminWebhookConfig},
                            {"Notifications.AdminUpdateWebhookConfig", &Notifications::AdminUpdateWebhookConfig},
                            {"Notifications.PushStatus", &Notifications::PushStatus},
                            {"Notifications.PushSubscribe", &Notifications::PushSubscribe},
                            {"Notifications.PushRemove", &Notifications::PushRemove},
                            {"Notifications.PushForget", &Notifications::PushForget},
                            {"Notifications.PushTest", &Notifications::PushTest},
                            {"Notifications.AdminDigest", &Notifications::AdminDigest},
                            {"Notifications.AdminUpdateDigest", &Notifications::AdminUpdateDigest},
                            {"Notifications.AdminPush", &Notifications::AdminPush},
                            {"Notifications.AdminPushRotate", &Notifications::AdminPushRotate}}) {
    set.Set(action, [h, op](http::ResponseWriter& w, http::Request& r) { ((*h).*op)(w, r); });
  }
}

}  // namespace tavmo::handlers::notifications
