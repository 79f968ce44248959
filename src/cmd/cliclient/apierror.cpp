#include "cmd/cliclient/apierror.h"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "cmd/cliclient/payloads_impl.h"

namespace tavmo::cliclient {

namespace {

// Marks the layers Rephrase stacks its payloads on; never tested for.
inline const base::Sentinel kRephrasedLayer{"cliclient: rephrased"};

nlohmann::json bodyObject(std::string_view body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  return j.is_object() ? j : nlohmann::json();
}

}  // namespace

std::string APIError::Text() const {
  if (Message.empty()) return "HTTP " + std::to_string(Status);
  return "HTTP " + std::to_string(Status) + ": " + Message;
}

base::Error ErrorOf(APIError api) {
  std::string text = api.Text();
  return base::Error(std::move(text)).WithPayload(std::move(api));
}

const APIError* AsAPIError(const base::Error& err) { return base::As<APIError>(err); }

APIError apiErrorFrom(int status, std::string body) {
  APIError e;
  e.Status = status;
  nlohmann::json j = bodyObject(body);
  std::string message;
  if (j.is_object()) {
    auto code = j.find("error");
    if (code != j.end() && code->is_string()) e.Code = code->get<std::string>();
    auto msg = j.find("message");
    if (msg != j.end() && msg->is_string()) message = msg->get<std::string>();
  }
  if (auto m = base::TrimSpace(message); !m.empty()) {
    e.Message = std::string(m);
  } else if (!e.Code.empty()) {
    e.Message = e.Code;
  } else {
    std::string_view text = base::TrimSpace(body);
    e.Message = text.size() > 200 ? std::string(text.substr(0, 200)) + "\xE2\x80\xA6" : std::string(text);
  }
  e.Body = std::move(body);
  return e;
}

bool IsUnauthorized(const base::Error& err) {
  const APIError* api = AsAPIError(err);
  return api != nullptr && api->Status == 401;
}

bool IsCaptchaRefusal(const base::Error& err) {
  const APIError* api = AsAPIError(err);
  if (api == nullptr) return false;
  nlohmann::json j = bodyObject(api->Body);
  if (!j.is_object()) return false;
  auto c = j.find("captcha");
  return c != j.end() && c->is_string() && !c->get<std::string>().empty();
}

bool IsTOTPRequired(const base::Error& err) {
  const APIError* api = AsAPIError(err);
  if (api == nullptr) return false;
  nlohmann::json j = bodyObject(api->Body);
  if (!j.is_object()) return false;
  auto t = j.find("totp_required");
  return t != j.end() && t->is_boolean() && t->get<bool>();
}

base::Error Rephrase(const base::Error& cause, std::string message) {
  base::Error out(std::move(message));
  bool first = true;
  auto keep = [&](const auto* payload) {
    if (payload == nullptr) return;
    out = first ? out.WithPayload(*payload) : out.AlsoIs(kRephrasedLayer).WithPayload(*payload);
    first = false;
  };
  KeepPayloads(cause, keep);
  std::vector<const base::Sentinel*> identities;
  for (const base::Error* e = &cause; e != nullptr; e = e->cause()) {
    if (e->sentinel() != nullptr) identities.push_back(e->sentinel());
  }
  for (auto it = identities.rbegin(); it != identities.rend(); ++it) out = out.AlsoIs(**it);
  return out;
}

}  // namespace tavmo::cliclient
