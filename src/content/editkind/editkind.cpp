#include "content/editkind/editkind.h"

#include <algorithm>
#include <array>
#include <string>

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

template <size_t N>
bool listed(const std::array<std::string_view, N>& table, std::string_view v) {
  return std::find(table.begin(), table.end(), v) != table.end();
}

}  // namespace

bool TextEditable(std::string_view path) {
  auto slash = path.rfind('/');
  std::string last = base::ToLower(std::string(slash == std::string_view::npos ? path : path.substr(slash + 1)));
  if (auto dot = last.rfind('.'); dot != std::string::npos && listed(kTextExts, std::string_view(last).substr(dot + 1)))
    return true;
  return listed(kTextNames, last);
}

bool TextualMime(std::string_view mime) {
  std::string m = base::ToLower(std::string(base::TrimSpace(mime)));
  if (auto semi = m.find(';'); semi != std::string::npos) m = std::string(base::TrimSpace(m.substr(0, semi)));
  return m.starts_with("text/") || listed(kTextMimes, m);
}

}  // namespace tavmo::editkind
