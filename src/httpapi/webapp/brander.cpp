#include "httpapi/webapp/brander.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "lib/crypto/hash.h"
#include "lib/http/answers.h"

namespace tavmo::webapp {

namespace {

const RE2& titleRe() {
  static const RE2 re("(?s)<title>.*?</title>");
  return re;
}
const RE2& themeRe() {
  static const RE2 re(R"re(<meta name="theme-color" content="[^"]*")re");
  return re;
}
const RE2& appleRe() {
  static const RE2 re(R"re(<link rel="apple-touch-icon" href="[^"]*")re");
  return re;
}
const RE2& iconRe() {
  static const RE2 re(R"re(<link rel="icon"[^>]*>)re");
  return re;
}
const RE2& revisionRe() {
  static const RE2 re(R"re((url:"(?:index\.html|manifest\.webmanifest)",revision:")([0-9a-f]+)("))re");
  return re;
}

// text with its first match of re replaced by repl, taken literally.
std::string replaceFirst(const RE2& re, std::string_view text, std::string_view repl) {
  re2::StringPiece m;
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, &m, 1))
    return std::string(text);
  size_t at = static_cast<size_t>(m.data() - text.data());
  std::string out(text.substr(0, at));
  out.append(repl);
  out.append(text.substr(at + m.size()));
  return out;
}

nlohmann::json manifestIcons(const brandicon::Logo& logo, const nlohmann::json& current) {
  nlohmann::json icons = nlohmann::json::array();
  if (logo.is_svg()) {
    icons.push_back({{"src", logo.IconHref(0, false)}, {"sizes", "any"}, {"type", "image/svg+xml"}, {"purpose", "any"}});
    if (current.is_array()) {
      for (const auto& e : current)
        if (e.is_object() && e.contains("type") && e["type"] == "image/png") icons.push_back(e);
    }
    return icons;
  }
  for (const char* purpose : {"any", "maskable"}) {
    for (int size : {192, 512}) {
      std::string s = std::to_string(size);
      icons.push_back({{"src", logo.IconHref(size, std::string_view(purpose) == "maskable")},
                       {"sizes", s + "x" + s},
                       {"type", "image/png"},
                       {"purpose", purpose}});
    }
  }
  return icons;
}

}  // namespace

std::string ShellBrand::Fingerprint() const {
  std::string in = name;
  in.push_back('\0');
  in += colour;
  in.push_back('\0');
  if (logo) in += logo->hash();
  return crypto::Sha256Hex(in).substr(0, 12);
}

ShellBrander::ShellBrander(std::shared_ptr<BrandingSource> source, std::string base_path,
                           std::shared_ptr<brandicon::Cache> icons)
    : source_(std::move(source)), base_(std::move(base_path)), icons_(std::move(icons)) {}

ShellBrand ShellBrander::BrandOf(const BrandingConfig& cfg) const {
  ShellBrand b;
  b.name = std::string(base::TrimSpace(cfg.Name));
  b.colour = std::string(base::TrimSpace(cfg.Accent));
  if (icons_) b.logo = icons_->Get(base::TrimSpace(cfg.LogoURL));
  return b;
}

ShellBrand ShellBrander::BrandFor(const http::Request& r) const {
  if (!source_) return {};
  return BrandOf(source_->ForShell(r));
}

std::string ShellBrander::IndexFor(std::string_view page, const ShellBrand& brand) const {
  std::string out(page);
  if (brand.empty()) return out;
  if (!brand.name.empty()) out = replaceFirst(titleRe(), out, "<title>" + http::HTMLEscape(brand.name) + "</title>");
  if (!brand.colour.empty())
    out = replaceFirst(themeRe(), out, R"(<meta name="theme-color" content=")" + brand.colour + "\"");
  if (brand.logo) {
    std::string prefix = base_ + "/admin/";
    if (brand.logo->is_svg()) {
      out = replaceFirst(iconRe(), out,
                         R"(<link rel="icon" type="image/svg+xml" href=")" + prefix + brand.logo->IconHref(0, false) + "\" />");
    } else {
      out = replaceFirst(iconRe(), out,
                         R"(<link rel="icon" type="image/png" href=")" + prefix + brand.logo->IconHref(192, false) + "\" />");
      out = replaceFirst(appleRe(), out,
                         R"(<link rel="apple-touch-icon" href=")" + prefix + brand.logo->IconHref(192, true) + "\"");
    }
  }
  return out;
}

std::string ShellBrander::Index(std::string_view page, const http::Request& r) const {
  return IndexFor(page, BrandFor(r));
}

std::string BrandedManifest(std::string_view manifest, const ShellBrand& brand) {
  if (brand.empty()) return std::string(manifest);
  nlohmann::json doc = nlohmann::json::parse(manifest, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::string(manifest);
  if (!brand.name.empty()) {
    doc["name"] = brand.name;
    doc["short_name"] = brand.name;
  }
  if (!brand.colour.empty()) doc["theme_color"] = brand.colour;
  if (brand.logo) {
    nlohmann::json current = doc.contains("icons") ? doc["icons"] : nlohmann::json();
    doc["icons"] = manifestIcons(*brand.logo, current);
  }
  try {
    return doc.dump();
  } catch (const nlohmann::json::exception&) {
    return std::string(manifest);
  }
}

std::string ShellBrander::Manifest(std::string_view manifest, const http::Request& r) const {
  return BrandedManifest(manifest, BrandFor(r));
}

std::string ShellBrander::ServiceWorkerFor(std::string_view sw, const ShellBrand& brand) const {
  std::string out(sw);
  if (brand.empty()) return out;
  RE2::GlobalReplace(&out, revisionRe(), "\\1\\2-" + brand.Fingerprint() + "\\3");
  return out;
}

std::string ShellBrander::ServiceWorker(std::string_view sw, const http::Request& r) const {
  return ServiceWorkerFor(sw, BrandFor(r));
}

void ShellBrander::ServeIcon(http::ResponseWriter& w, http::Request& r, std::string_view name) const {
  auto notFound = [&] { http::Error(w, "404 page not found", 404); };
  ShellBrand brand = BrandFor(r);
  if (!brand.logo) return notFound();
  auto file = brand.logo->File(name);
  if (!file) return notFound();
  w.Header().Set("Content-Type", file->second);
  w.Header().Set("Cache-Control", "public, max-age=31536000, immutable");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  if (file->second == "image/svg+xml") {
    w.Header().Set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; img-src data:; sandbox");
  }
  w.WriteHeader(200);
  (void)w.Write(file->first);
}

std::string FirstPNGIcon(std::string_view manifest) {
  nlohmann::json doc = nlohmann::json::parse(manifest, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("icons") || !doc["icons"].is_array()) return "";
  auto text = [](const nlohmann::json& o, const char* k) {
    return o.contains(k) && o[k].is_string() ? o[k].get<std::string>() : std::string();
  };
  for (const auto& icon : doc["icons"]) {
    if (!icon.is_object()) continue;
    std::string src = text(icon, "src"), type = text(icon, "type"), purpose = text(icon, "purpose");
    bool png = type == "image/png" || (type.empty() && base::ToLower(src).ends_with(".png"));
    bool any = purpose.empty();
    for (const auto& word : base::Fields(purpose)) any = any || word == "any";
    if (png && any && !src.empty()) return src;
  }
  return "";
}

std::string ShellBrander::PushIcon(std::string_view stored_manifest, const BrandingConfig& cfg) const {
  return FirstPNGIcon(BrandedManifest(stored_manifest, BrandOf(cfg)));
}

}  // namespace tavmo::webapp
