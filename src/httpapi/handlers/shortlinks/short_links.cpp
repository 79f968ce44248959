#include "httpapi/handlers/shortlinks/short_links.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "edge/clientip/clientip.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"

namespace tavmo::handlers::shortlinks {
namespace {

std::string shortLinkKind(const model::Share& s) { return s.IsDrop() ? "file_request" : "share"; }

}  // namespace

std::optional<kit::Shortener> ShortLinks::shortener(const base::Context& ctx) const {
  if (!Registry) return std::nullopt;
  return Registry->ShortenerApp(ctx);
}

bool ShortLinks::holds(const base::Context& ctx, const model::User* user, const kit::Shortener& s) const {
  if (s.Requires.empty() || !Apps) return true;
  if (!s.RequiresDeclared || user == nullptr) return false;
  return Apps->Held(ctx, *user, s.Name, s.Requires);
}

void ShortLinks::Get(http::ResponseWriter& w, http::Request& r) const {
  serve(w, r, base::TrimSpace(r.QueryValue("share")), true);
}

void ShortLinks::Post(http::ResponseWriter& w, http::Request& r) const {
  auto body = http::ReadBody(r, kShortLinkBodyLimit);
  nlohmann::json j = body ? nlohmann::json::parse(*body, nullptr, false) : nlohmann::json(nlohmann::json::value_t::discarded);
  std::string token;
  if (j.is_object()) {
    if (auto it = j.find("share"); it != j.end()) {
      if (it->is_string()) {
        token = it->get<std::string>();
      } else if (!it->is_null()) {
        j = nlohmann::json::value_t::discarded;
      }
    }
  }
  if (!j.is_object()) return kit::WriteError(w, r, 400, "bad_json");
  serve(w, r, base::TrimSpace(token), false);
}

void ShortLinks::serve(http::ResponseWriter& w, http::Request& r, std::string_view token, bool existing) const {
  const base::Context& ctx = r.Context();
  auto s = shortener(ctx);
  if (!s) return kit::WriteError(w, r, 409, "no_shortener");
  if (token.empty()) return kit::WriteError(w, r, 400, "missing share");
  std::string lang = kit::RequestLang(r);
  auto share = Grants->mailableShare(w, r, token, 0, lang);
  if (!share) return;
  const model::User* user = auth::UserFrom(ctx);
  if (!holds(ctx, user, *s)) {
    // The app plug-in API handler answers a missing app permission first.
    if (Apps && !Apps->UserPermOK(w, r, s->Name, s->Requires)) return;
    return kit::WriteError(w, r, 403, "permission_denied");
  }
  kit::ShortenInput in;
  in.Target.Kind = shortLinkKind(share->share);
  in.Target.URL = (Grants->Tenants ? Grants->Tenants->FromRequest(r) : std::string()) +
                  (share->share.IsDrop() ? "/d/" : "/s/") + share->share.Token;
  in.Target.Link = share->share.Token;
  in.Target.Name = share->node.Name.empty() ? base::PathBase(share->rel) : share->node.Name;
  in.Existing = existing;
  auto out = user != nullptr ? Registry->Shorten(ctx, *user, lang, clientip::Of(r), in)
                             : base::Result<kit::ShortenOutput>(base::Fail(base::Error(kit::kErrRouteNotAnswered)));
  if (!out) {
    if (base::Is(out.error(), kit::kErrRouteNotAnswered)) return kit::WriteError(w, r, 409, "no_shortener");
    return kit::WriteAppCallFailure(w, r, out.error());
  }
  if (!out->Error.empty()) {
    return kit::WriteJSON(w, 422, nlohmann::ordered_json{{"error", "shorten_refused"}, {"message", kit::TextGet(out->Error, lang)}});
  }
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"url", out->URL}});
}

bool ShortLinks::Available(const http::Request& r) const {
  auto s = shortener(r.Context());
  return s && holds(r.Context(), auth::UserFrom(r.Context()), *s);
}

std::string ShortLinks::ForUpload(const base::Context& ctx, const model::User& user, std::string_view ip,
                                  const kit::ShortenTarget& target) const {
  auto s = shortener(ctx);
  if (!s || !holds(ctx, &user, *s)) return "";
  std::string lang = base::TrimSpace(user.Locale).empty() ? kit::RequestLang(nullptr) : std::string(base::TrimSpace(user.Locale));
  kit::ShortenInput in;
  in.Target = target;
  auto out = Registry->Shorten(ctx, user, lang, ip, in);
  if (!out || !out->Error.empty()) return "";
  return out->URL;
}

std::string ShortLinks::MailAddress(const http::Request& r, const model::Share& share,
                                    std::string_view long_link) const {
  std::string keep(long_link);
  if (share.IsApp() || !shortener(r.Context())) return keep;
  const model::User* user = auth::UserFrom(r.Context());
  if (user == nullptr) return keep;
  kit::ShortenInput in;
  in.Target = kit::ShortenTarget{shortLinkKind(share), keep, share.Token, ""};
  in.Existing = true;
  auto out = Registry->Shorten(r.Context(), *user, kit::RequestLang(r), clientip::Of(r), in);
  if (!out || out->URL.empty()) return keep;
  return out->URL;
}

void RegisterShortLinks(routes::HandlerSet& set, std::shared_ptr<ShortLinks> s) {
  set.Set("ShortLinks.Get", [s](http::ResponseWriter& w, http::Request& r) { s->Get(w, r); });
  set.Set("ShortLinks.Post", [s](http::ResponseWriter& w, http::Request& r) { s->Post(w, r); });
}

}  // namespace tavmo::handlers::shortlinks
