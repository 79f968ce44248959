#include "content/templates/host.h"

#include <cctype>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "edge/srvtext/srvtext.h"

namespace tavmo::templates {
namespace {

std::string trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string quoteText(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A decimal signed 64-bit number; 0 when the text is none, the nearest limit beyond the range.
int64_t decimal(const std::string& text) {
  std::string s = trimmed(text);
  size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  if (i >= s.size()) return 0;
  for (size_t k = i; k < s.size(); ++k)
    if (!std::isdigit(static_cast<unsigned char>(s[k]))) return 0;
  try {
    return std::stoll(s);
  } catch (const std::out_of_range&) {
    return s[0] == '-' ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
}

int64_t truncated(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

std::optional<int64_t> countOf(const srvtext::Vars& vars) {
  auto it = vars.find("count");
  if (it == vars.end()) return std::nullopt;
  std::string s = trimmed(it->second);
  if (s.empty()) return std::nullopt;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  bool whole = i < s.size();
  for (size_t k = i; k < s.size() && whole; ++k) whole = std::isdigit(static_cast<unsigned char>(s[k])) != 0;
  if (whole) return decimal(s);
  try {
    size_t used = 0;
    double d = std::stod(s, &used);
    if (used == s.size()) return truncated(d);
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> CatalogueHost::Call(const std::string& op, const std::vector<tmpl::Value>& args,
                                               std::string* err) {
  if (op == "t" || op == "tpl") {
    if (args.empty()) {
      *err = op + ": no key";
      return std::nullopt;
    }
    std::string key = args[0].IsStr() ? trimmed(args[0].AsStr()) : "";
    if (key.rfind("server.", 0) == 0) key = key.substr(7);
    std::string full = "server." + key;
    const auto* english = srvtext::BuiltinPack("en");
    if (key.empty() || !english || english->find(full) == english->end()) {
      *err = "there is no sentence named " + quoteText(key);
      return std::nullopt;
    }
    srvtext::Vars vars;
    if (args.size() > 1 && args[1].kind() == tmpl::Value::Kind::Object)
      for (const auto& [k, v] : args[1].AsObject()) vars[k] = tmpl::Text(v);
    auto count = countOf(vars);
    if (op == "tpl") return srvtext::Unfilled(lang_, full, count);
    if (count) return srvtext::Plural(lang_, full, *count, vars);
    return srvtext::Text(lang_, full, vars);
  }
  if (op == "bytes") {
    if (args.empty()) {
      *err = "bytes: no size";
      return std::nullopt;
    }
    const tmpl::Value& v = args[0];
    int64_t n = v.kind() == tmpl::Value::Kind::Int     ? v.AsInt()
                : v.kind() == tmpl::Value::Kind::Float ? truncated(v.AsFloat())
                                                       : decimal(tmpl::Text(v));
    return srvtext::Bytes(lang_, n);
  }
  *err = "no template helper named " + quoteText(op);
  return std::nullopt;
}

}  // namespace tavmo::templates
