// The editor's preview of a template and the check a draft passes before
// it is stored: a draft takes part as a row that is never stored, every
// render is strict, and nothing falls back to the built-in template.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "content/templates/catalogue.h"
#include "content/templates/renderer.h"

namespace tavmo::templates {
namespace {

constexpr std::string_view kAppMarker = "<!--tavmo-preview-app-->";
constexpr std::string_view kAppHeadMarker = "<!--tavmo-preview-app-head-->";
constexpr std::string_view kAppPlaceholder =
    "<div id=\"app\" style=\"max-width:420px;margin:24px auto;padding:24px;border:2px dashed #9aa4b2;"
    "border-radius:12px;text-align:center;color:#5b6472;font:15px/1.4 sans-serif\">tavmo public link page</div>";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool lowerEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Whether html holds, ignoring case, a blank, attr, "=" (blanks around it
// allowed), an optional quote, value, and then a quote, a blank, ">" or "/".
bool hasAttribute(std::string_view html, std::string_view attr, std::string_view value) {
  for (size_t i = 0; i + 1 + attr.size() <= html.size(); ++i) {
    if (!isSpace(html[i]) || !lowerEqual(html.substr(i + 1, attr.size()), attr)) continue;
    size_t j = i + 1 + attr.size();
    while (j < html.size() && isSpace(html[j])) ++j;
    if (j >= html.size() || html[j] != '=') continue;
    ++j;
    while (j < html.size() && isSpace(html[j])) ++j;
    if (j < html.size() && (html[j] == '"' || html[j] == '\'')) ++j;
    if (j + value.size() > html.size() || !lowerEqual(html.substr(j, value.size()), value)) continue;
    j += value.size();
    if (j >= html.size()) continue;
    char end = html[j];
    if (end == '"' || end == '\'' || end == '>' || end == '/' || isSpace(end)) return true;
  }
  return false;
}

// The hooks the page lacks, in the hooks' order: "name=x" asks for an
// element named x, any other hook for an element with that id.
std::vector<std::string> missingHooks(std::string_view html, const std::vector<std::string>& hooks) {
  std::vector<std::string> missing;
  for (const auto& hook : hooks) {
    bool present = hook.starts_with("name=") ? hasAttribute(html, "name", std::string_view(hook).substr(5))
                                             : hasAttribute(html, "id", hook);
    if (!present) missing.push_back(hook);
  }
  return missing;
}

size_t occurrences(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

void replaceFirst(std::string& s, std::string_view what, std::string_view with) {
  if (auto at = s.find(what); at != std::string::npos) s.replace(at, what.size(), with);
}

}  // namespace

nlohmann::json ToJSON(const Preview& p) {
  nlohmann::json j = nlohmann::json::object();
  if (!p.Subject.empty()) j["subject"] = p.Subject;
  j["html"] = p.HTML;
  if (!p.Text.empty()) j["text"] = p.Text;
  if (!p.Removed.empty()) j["removed"] = p.Removed;
  if (!p.Missing.empty()) j["missing"] = p.Missing;
  return j;
}

base::Result<Preview> Renderer::Preview(const base::Context& ctx, const Target& target, std::string_view key,
                                        const Draft* draft) {
  const Def* asked = Find(key);
  if (asked == nullptr) return base::Fail(kErrNoTemplate);
  if (draft != nullptr && (draft->Body.size() > kMaxPartBytes || draft->Subject.size() > kMaxPartBytes ||
                           draft->Text.size() > kMaxPartBytes)) {
    return base::Fail(kErrTooLarge);
  }
  int64_t scope = Scope(ctx, target);
  const std::string k(key);
  Piece row;
  row.row_id = 0;  // never stored
  row.row_tenant = scope;
  row.row_revision = -1;
  row.row_key = k;
  auto asDraft = [&](std::string name, std::string src) {
    Piece p = row;
    p.key = std::move(name);
    p.src = std::move(src);
    return p;
  };

  const bool layoutKey = asked->kind == "layout";
  const std::string shown = layoutKey ? LayoutPreviewHost(key) : k;
  const Def* d = Find(shown);
  if (d == nullptr) return base::Fail(kErrNoTemplate);
  Parts p = assemble(ctx, shown, scope, true);
  if (draft != nullptr) {
    if (layoutKey) {
      p.layout = asDraft(k, draft->Body);
    } else {
      p.body = asDraft(k, draft->Body);
      if (d->subject && !base::TrimSpace(draft->Subject).empty()) p.subject = asDraft(k + ".subject", draft->Subject);
      p.text = Piece{};
      if (d->text && !base::TrimSpace(draft->Text).empty()) p.text = asDraft(k + ".text", draft->Text);
    }
  }
  if (!p.overridden()) {
    p.body.row_id = row.row_id;
    p.body.row_tenant = row.row_tenant;
    p.body.row_revision = row.row_revision;
    p.body.row_key = row.row_key;
  }

  tmpl::Object data = d->Sample();
  templates::Preview out;
  if (d->kind == "mail") {
    auto m = TRY(mail(ctx, target, p, data, shown, true, &out.Removed));
    out.Subject = std::move(m.Subject);
    out.HTML = std::move(m.HTML);
    out.Text = std::move(m.Text);
    return out;
  }
  if (d->kind == "shell") {
    data["app"] = tmpl::Safe(std::string(kAppMarker));
    data["app_head"] = tmpl::Safe(std::string(kAppHeadMarker));
    out.HTML = TRY(page(ctx, target, p, data, shown, true, &out.Removed));
    if (occurrences(out.HTML, kAppHeadMarker) != 1) out.Missing.push_back("{{ app_head }}");
    if (occurrences(out.HTML, kAppMarker) != 1) out.Missing.push_back("{{ app }}");
    replaceFirst(out.HTML, kAppMarker, kAppPlaceholder);
    replaceFirst(out.HTML, kAppHeadMarker, "");
    return out;
  }
  out.HTML = TRY(page(ctx, target, p, data, shown, true, &out.Removed));
  out.Missing = missingHooks(out.HTML, d->hooks);
  return out;
}

base::Result<Preview> Renderer::Validate(const base::Context& ctx, const Target& target, std::string_view key,
                                         const Draft& draft, templates::Preview* refused) {
  auto p = Preview(ctx, target, key, &draft);
  if (!p) return p;
  if (!p->Missing.empty()) {
    if (refused != nullptr) *refused = *p;
    return base::Fail(kErrHooksMissing);
  }
  return p;
}

}  // namespace tavmo::templates
