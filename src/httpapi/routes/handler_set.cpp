#include "httpapi/routes/handler_set.h"

#include "edge/apierr/apierr.h"
#include "edge/srvtext/srvtext.h"

namespace tavmo::routes {

void HandlerSet::Set(std::string action, http::Handler h) { handlers_[std::move(action)] = std::move(h); }

bool HandlerSet::Has(std::string_view action) const { return handlers_.find(action) != handlers_.end(); }

http::Handler HandlerSet::Get(std::string_view action) const {
  {
    std::lock_guard lock(asked_->mu);
    if (!asked_->names.contains(action)) asked_->names.emplace(action);
  }
  if (auto it = handlers_.find(action); it != handlers_.end()) return it->second;
  return NotImplemented(std::string(action));
}

std::vector<std::string> HandlerSet::Actions() const {
  std::vector<std::string> out;
  out.reserve(handlers_.size());
  for (const auto& [action, h] : handlers_) out.push_back(action);
  return out;
}

std::vector<std::string> HandlerSet::Unfilled() const {
  std::vector<std::string> out;
  std::lock_guard lock(asked_->mu);
  for (const auto& action : asked_->names) {
    if (!Has(action)) out.push_back(action);
  }
  return out;
}

http::Handler NotImplemented(std::string action) {
  return [action = std::move(action)](http::ResponseWriter& w, http::Request& r) {
    std::string lang = srvtext::FromAcceptLanguage(r.header.Get("Accept-Language"));
    if (lang.empty()) lang = "en";
    auto body = apierr::Map(lang, "not_implemented", {{"action", action}});
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(501);
    (void)w.Write(body.dump() + "\n");
  };
}

}  // namespace tavmo::routes
