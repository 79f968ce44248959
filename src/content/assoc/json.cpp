// The JSON forms of the association records, keys in their fixed order.
#include <nlohmann/json.hpp>

#include "content/assoc/assoc.h"

namespace tavmo::assoc {

namespace {

nlohmann::ordered_json handlerList(const std::vector<Handler>& list) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const Handler& h : list) out.push_back(h);
  return out;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Handler& h) {
  j = nlohmann::ordered_json::object();
  j["id"] = h.ID;
  if (!h.App.empty()) j["app"] = h.App;
  if (!h.View.empty()) j["view"] = h.View;
  if (!h.Version.empty()) j["version"] = h.Version;
  if (!h.Label.empty()) {
    nlohmann::ordered_json label = nlohmann::ordered_json::object();
    for (const auto& [lang, text] : h.Label) label[lang] = text;
    j["label"] = std::move(label);
  }
}

void to_json(nlohmann::ordered_json& j, const Rule& r) { j = {{"order", r.Order}, {"off", r.Off}}; }

void to_json(nlohmann::ordered_json& j, const KindCap& c) {
  j = nlohmann::ordered_json::object();
  j["on"] = handlerList(c.On);
  j["off"] = handlerList(c.Off);
  j["custom"] = c.Custom;
  if (c.Rule) j["rule"] = *c.Rule;
}

void to_json(nlohmann::ordered_json& j, const Kind& k) {
  j = nlohmann::ordered_json::object();
  j["ext"] = k.Ext;
  if (!k.Mime.empty()) j["mime"] = k.Mime;
  j["open"] = k.Open;
  j["thumbnail"] = k.Thumbnail;
}

void to_json(nlohmann::ordered_json& j, const InstallKind& k) {
  j = nlohmann::ordered_json::object();
  j["capability"] = k.Capability;
  j["ext"] = k.Ext;
  if (!k.Mime.empty()) j["mime"] = k.Mime;
  j["handler"] = k.Handler;
  j["current"] = handlerList(k.Current);
  j["default"] = k.Default;
}

void to_json(nlohmann::ordered_json& j, const Placement& p) {
  j = {{"capability", p.Capability}, {"ext", p.Ext}, {"handler", p.Handler}, {"place", p.Place}};
}

void from_json(const nlohmann::ordered_json& j, Rule& r) {
  r.Order = j.at("order").get<std::vector<std::string>>();
  r.Off = j.at("off").get<std::vector<std::string>>();
}

void from_json(const nlohmann::ordered_json& j, Placement& p) {
  p.Capability = j.at("capability").get<std::string>();
  p.Ext = j.at("ext").get<std::string>();
  p.Handler = j.at("handler").get<std::string>();
  p.Place = j.at("place").get<std::string>();
}

}  // namespace tavmo::assoc
