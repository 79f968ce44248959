#include "edge/apierr/apierr.h"

#include <charconv>

#include "lib/json/json.h"

namespace tavmo::apierr {
namespace {

constexpr std::string_view kKeyPrefix = "server.error.";
constexpr std::string_view kStoredPrefix = "{\"error_code\":";

bool HasMessage(std::string_view code) {
  const auto* en = srvtext::BuiltinPack("en");
  return !code.empty() && en != nullptr && en->contains(std::string(kKeyPrefix) + std::string(code));
}

// A decimal integer with an optional sign, nothing else.
std::optional<int64_t> WholeNumber(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string Error::Message() const {
  if (Err) return Err->message();
  std::string m = Text("en", Code, Params);
  return m.empty() ? Code : m;
}

base::Error New(std::string code, srvtext::Vars params, std::optional<base::Error> cause) {
  Error e{std::move(code), std::move(params), std::move(cause)};
  base::Error carrier = e.Err ? *e.Err : base::Error(e.Message());
  return carrier.WithPayload(std::move(e));
}

std::string_view CodeOf(const base::Error& err) {
  const Error* e = From(err);
  return e ? std::string_view(e->Code) : std::string_view();
}

bool ValidCode(std::string_view code) {
  if (code.empty() || code[0] < 'a' || code[0] > 'z') return false;
  for (char c : code) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

std::string Text(std::string_view lang, std::string_view code, const srvtext::Vars& params) {
  if (!HasMessage(code)) return "";
  std::string key = std::string(kKeyPrefix) + std::string(code);
  std::string chosen = srvtext::Pick({std::string(lang)});
  if (auto it = params.find("count"); it != params.end()) {
    if (auto n = WholeNumber(it->second)) return srvtext::Plural(chosen, key, *n, params);
  }
  return srvtext::Text(chosen, key, params);
}

nlohmann::ordered_json Map(std::string_view lang, std::string_view code, const srvtext::Vars& params,
                           const nlohmann::ordered_json& extra) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (extra.is_object()) out = extra;
  out["error"] = code;
  out["message"] = Text(lang, code, params);
  if (params.empty()) {
    out.erase("params");
  } else {
    out["params"] = params;
  }
  return out;
}

nlohmann::ordered_json Map(std::string_view lang, std::string_view code, const srvtext::Vars& params) {
  return Map(lang, code, params, nlohmann::ordered_json::object());
}

nlohmann::ordered_json Map(std::string_view lang, const Error& e) {
  return Map(lang, e.Code, e.Params, nlohmann::ordered_json::object());
}

nlohmann::ordered_json Map(std::string_view lang, const Error& e, const nlohmann::ordered_json& extra) {
  return Map(lang, e.Code, e.Params, extra);
}

std::string Encode(std::string_view code, const srvtext::Vars& params, std::string_view detail) {
  if (code.empty()) return std::string(detail);
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["error_code"] = code;
  if (!params.empty()) j["params"] = params;
  if (!detail.empty()) j["detail"] = detail;
  return json::Dump(j);  // invalid UTF-8 becomes U+FFFD rather than failing
}

Decoded Decode(std::string_view text) {
  Decoded plain{"", {}, std::string(text)};
  if (!text.starts_with(kStoredPrefix)) return plain;
  auto parsed = json::Parse(text);
  if (!parsed || !parsed->is_object()) return plain;
  const auto& j = *parsed;
  auto code = j.find("error_code");
  if (code == j.end() || !code->is_string() || !ValidCode(code->get_ref<const std::string&>())) return plain;
  Decoded out{code->get<std::string>(), {}, ""};
  if (auto p = j.find("params"); p != j.end() && !p->is_null()) {
    if (!p->is_object()) return plain;
    for (auto it = p->begin(); it != p->end(); ++it) {
      if (!it->is_string()) return plain;
      out.Params[it.key()] = it->get<std::string>();
    }
  }
  if (auto d = j.find("detail"); d != j.end() && !d->is_null()) {
    if (!d->is_string()) return plain;
    out.Detail = d->get<std::string>();
  }
  return out;
}

}  // namespace tavmo::apierr
