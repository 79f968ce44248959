#include "content/editkind/editkind.h"

#include <algorithm>
#include <array>
#include <string>

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace tavmo::editkind {

namespace {

constexpr std::array<std::string_view, 63> kTextExts = {
    "txt",  "md",         "markdown",  "log",     "csv",    "tsv",    "conf",  "ini",        "env",
    "toml", "cfg",        "properties", "json",   "jsonc",  "yaml",   "yml",   "xml",        "svg",
    "html", "htm",        "css",       "scss",    "sass",   "less",   "js",    "mjs",        "cjs",
    "ts",   "tsx",        "jsx",       "vue",     "svelte", "php",    "py",    "rb",         "rs",
    "go",   "java",       "kt",        "swift",   "cpp",    "c",      "h",     "hpp",        "cs",
    "dart", "sh",         "bash",      "zsh",     "sql",    "lua",    "pl",    "r",          "dockerfile",
    "gradle", "gitignore", "editorconfig", "graphql", "gql", "drawio", "dio",  "mmd",        "mermaid"};

constexpr std::array<std::string_view, 5> kTextNames = {"dockerfile", "makefile", ".env", ".gitignore",
                                                        ".editorconfig"};

constexpr std::array<std::string_view, 7> kTextMimes = {"application/json",       "application/xml",
                                                        "application/yaml",       "application/x-yaml",
                                                        "application/javascript", "application/x-sh",
                                                        "application/toml"};

// The document server's editors, each group in its published order; this
// order is also the office list.
struct docKind {
  std::string_view ext, type;
};
constexpr std::array<docKind, 52> kDocKinds = {{
    {"doc", "word"},   {"docm", "word"},  {"docx", "word"},  {"dot", "word"},   {"dotm", "word"},  {"dotx", "word"},
    {"epub", "word"},  {"fodt", "word"},  {"htm", "word"},   {"html", "word"},  {"mht", "word"},   {"mhtml", "word"},
    {"odt", "word"},   {"ott", "word"},   {"pdf", "word"},   {"rtf", "word"},   {"stw", "word"},   {"sxw", "word"},
    {"txt", "word"},   {"wps", "word"},   {"wpt", "word"},   {"xml", "word"},   {"xps", "word"},   {"csv", "cell"},
    {"et", "cell"},    {"ett", "cell"},   {"fods", "cell"},  {"ods", "cell"},   {"ots", "cell"},   {"sxc", "cell"},
    {"xls", "cell"},   {"xlsb", "cell"},  {"xlsm", "cell"},  {"xlsx", "cell"},  {"xlt", "cell"},   {"xltm", "cell"},
    {"xltx", "cell"},  {"dps", "slide"},  {"dpt", "slide"},  {"fodp", "slide"}, {"odp", "slide"},  {"otp", "slide"},
    {"pot", "slide"},  {"potm", "slide"}, {"potx", "slide"}, {"pps", "slide"},  {"ppsm", "slide"}, {"ppsx", "slide"},
    {"ppt", "slide"},  {"pptm", "slide"}, {"pptx", "slide"}, {"sxi", "slide"},
}};

constexpr std::array<std::string_view, 3> kViewOnly = {"pdf", "xps", "epub"};

template <size_t N>
bool listed(const std::array<std::string_view, N>& table, std::string_view v) {
  return std::find(table.begin(), table.end(), v) != table.end();
}

std::string bareExt(std::string_view ext) {
  if (ext.starts_with('.')) ext.remove_prefix(1);
  return base::ToLower(std::string(ext));
}

template <size_t N>
std::vector<std::string> sorted(const std::array<std::string_view, N>& table) {
  std::vector<std::string> out(table.begin(), table.end());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Kinds& k) {
  j = {{"office", k.Office},
       {"text", k.Text},
       {"text_names", k.TextNames},
       {"text_mime_prefixes", k.TextMimePrefixes},
       {"text_mimes", k.TextMimes}};
}

std::string extOf(std::string_view name) {
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return base::ToLower(std::string(name.substr(dot + 1)));
}

std::string_view typeOf(std::string_view bare) {
  for (const auto& k : kDocKinds)
    if (k.ext == bare) return k.type;
  return {};
}

std::string_view DocumentType(std::string_view ext) { return typeOf(bareExt(ext)); }

bool OfficeExt(std::string_view ext) {
  std::string e = bareExt(ext);
  return !typeOf(e).empty() && !listed(kViewOnly, e) && !listed(kTextExts, e);
}

bool TextEditable(std::string_view path) {
  if (std::string ext = extOf(path); !ext.empty() && listed(kTextExts, ext)) return true;
  auto slash = path.rfind('/');
  return listed(kTextNames, base::ToLower(std::string(slash == std::string_view::npos ? path : path.substr(slash + 1))));
}

bool TextualMime(std::string_view mime) {
  std::string m = base::ToLower(std::string(base::TrimSpace(mime)));
  if (auto semi = m.find(';'); semi != std::string::npos) m = std::string(base::TrimSpace(m.substr(0, semi)));
  return m.starts_with("text/") || listed(kTextMimes, m);
}

const Kinds& Published() {
  static const Kinds kinds = [] {
    Kinds k;
    for (const auto& d : kDocKinds)
      if (OfficeExt(d.ext)) k.Office.emplace_back(d.ext);
    std::sort(k.Office.begin(), k.Office.end());
    k.Text = sorted(kTextExts);
    k.TextNames = sorted(kTextNames);
    k.TextMimePrefixes = {"text/"};
    k.TextMimes = sorted(kTextMimes);
    return k;
  }();
  return kinds;
}

}  // namespace tavmo::editkind
