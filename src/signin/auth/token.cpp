#include "signin/auth/token.h"

#include "edge/httpx/httpx.h"

namespace tavmo::auth {
namespace {

const base::ValueKey<std::shared_ptr<const model::APIToken>> kRequestTokenKey{"auth.token"};
const base::ValueKey<std::string> kRequestTokenUserKey{"auth.token_user"};

}  // namespace

base::Context WithToken(const base::Context& ctx, std::shared_ptr<const model::APIToken> token) {
  if (token && token->ID > 0) {
    if (httpx::RequestLog* log = httpx::RequestLogFrom(ctx)) log->NoteToken(token->ID);
  }
  return base::WithValue(ctx, kRequestTokenKey, std::move(token));
}

const model::APIToken* TokenFrom(const base::Context& ctx) {
  const auto* held = base::Value(ctx, kRequestTokenKey);
  return held == nullptr ? nullptr : held->get();
}

base::Context WithTokenUser(const base::Context& ctx, std::string username) {
  return base::WithValue(ctx, kRequestTokenUserKey, std::move(username));
}

std::string TokenUserFrom(const base::Context& ctx) {
  const std::string* held = base::Value(ctx, kRequestTokenUserKey);
  return held == nullptr ? std::string() : *held;
}

}  // namespace tavmo::auth
