#include "httpapi/webapp/public_shell.h"

#include <re2/re2.h>

#include "base/strings.h"
#include "lib/crypto/random.h"
#include "lib/http/answers.h"
#include "httpapi/webapp/spa.h"

namespace tavmo::webapp {

namespace {

const base::ValueKey<ShellPage> shellPageKey{"webapp.shell_page"};

const RE2& headOpenRe() {
  static const RE2 re(R"((?is)<head(\s[^>]*)?>)");
  return re;
}
const RE2& bodyOpenRe() {
  static const RE2 re(R"((?is)<body(\s[^>]*)?>)");
  return re;
}
const RE2& scriptRe() {
  static const RE2 re(R"((?i)<script(\s|>))");
  return re;
}

// The first match of re in text: [begin, end), or none.
std::optional<std::pair<size_t, size_t>> firstMatch(const RE2& re, std::string_view text) {
  re2::StringPiece m;
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, &m, 1)) return std::nullopt;
  size_t at = static_cast<size_t>(m.data() - text.data());
  return std::pair{at, at + m.size()};
}

size_t findFold(std::string_view text, std::string_view needle, bool last) {
  std::string lower = base::ToLower(text);
  return last ? lower.rfind(needle) : lower.find(needle);
}

std::string nonceScripts(std::string_view text, const std::string& nonce) {
  std::string out;
  re2::StringPiece m;
  size_t pos = 0;
  while (pos <= text.size() &&
         scriptRe().Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    size_t at = static_cast<size_t>(m.data() - text.data());
    out.append(text.substr(pos, at - pos));
    out += "<script nonce=\"" + nonce + "\"";
    out.push_back(text[at + m.size() - 1]);
    pos = at + m.size();
  }
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

size_t countOf(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) n++;
  return n;
}

}  // namespace

base::Context WithShellPage(const base::Context& ctx, ShellPage page) {
  return base::WithValue(ctx, shellPageKey, std::move(page));
}

std::optional<ShellPage> ShellPageFrom(const base::Context& ctx) {
  const ShellPage* p = base::Value(ctx, shellPageKey);
  if (p == nullptr) return std::nullopt;
  return *p;
}

std::string ShellNonce() {
  auto b = crypto::RandomBytes(18);
  if (!b) std::abort();  // no random source: nothing safe to serve
  return base::Base64RawStdEncode(*b);
}

std::string ShellCSP(std::string_view nonce) {
  return "script-src 'nonce-" + std::string(nonce) +
         "' 'strict-dynamic' 'self'; worker-src 'self'; object-src 'self'; base-uri 'self'";
}

std::optional<std::string> TemplatedShell(PageRenderer* renderer, std::string_view page, const http::Request& r,
                                          const base::Logger& log) {
  if (renderer == nullptr) return std::nullopt;
  auto shell = ShellPageFrom(r.Context());
  if (!shell) return std::nullopt;
  auto headOpen = firstMatch(headOpenRe(), page);
  size_t headEnd = findFold(page, "</head>", false);
  auto bodyOpen = firstMatch(bodyOpenRe(), page);
  size_t bodyEnd = findFold(page, "</body>", true);
  if (!headOpen || !bodyOpen || headEnd == std::string::npos || bodyEnd == std::string::npos) return std::nullopt;
  if (headEnd < headOpen->second || bodyEnd < bodyOpen->second || bodyOpen->first < headEnd) return std::nullopt;
  std::string nonce = ShellNonce();
  std::string head = nonceScripts(page.substr(headOpen->second, headEnd - headOpen->second), nonce);
  std::string body = nonceScripts(page.substr(bodyOpen->second, bodyEnd - bodyOpen->second), nonce);
  nlohmann::json vars = {{"app_head", {{"raw", std::string(kAppHeadMarker)}}},
                         {"app", {{"raw", std::string(kAppMarker)}}},
                         {"link", {{"kind", shell->Kind}}}};
  auto rendered = renderer->Page(r.Context(), shell->Target, "page.shell", vars);
  if (!rendered || countOf(*rendered, kAppMarker) != 1 || countOf(*rendered, kAppHeadMarker) != 1) {
    base::LogValue err = rendered ? base::LogValue(nullptr) : base::LogValue(rendered.error());
    log.Warn("templates: the public link document lost the application; served as built", {{"err", err}});
    return std::nullopt;
  }
  std::string out = std::move(*rendered);
  out.replace(out.find(kAppMarker), kAppMarker.size(), body);
  out.replace(out.find(kAppHeadMarker), kAppHeadMarker.size(), head);
  std::string tag = "<meta http-equiv=\"Content-Security-Policy\" content=\"" + ShellCSP(nonce) + "\">";
  if (auto h = firstMatch(headOpenRe(), out)) out.insert(h->second, tag);
  else out.insert(0, tag);
  return out;
}

http::Handler PublicShellHandler(const std::shared_ptr<const Tree>& tree, const std::string& base_path,
                                 std::shared_ptr<const ShellBrander> brand, std::shared_ptr<PageRenderer> renderer) {
  auto admin = StripPrefix(tree, "admin");
  if (!admin) return nullptr;
  auto docs = NewShellDocs(&*admin, base_path);
  return [view = *admin, docs, brand = std::move(brand), renderer = std::move(renderer)](http::ResponseWriter& w,
                                                                                          http::Request& r) {
    auto stored = view.ReadFile("index.html");
    if (!stored) return http::Error(w, "admin SPA missing index.html", 500);
    std::string page(*stored);
    if (docs && docs->index) page = *docs->index;
    if (brand) page = brand->Index(page, r);
    auto templated = TemplatedShell(renderer.get(), page, r);
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.Header().Set("Cache-Control", "no-store");
    w.Header().Set("X-Robots-Tag", "noindex, nofollow");
    w.WriteHeader(200);
    (void)w.Write(templated ? *templated : page);
  };
}

}  // namespace tavmo::webapp
