// The members of the extractor registry and the tables they accept; for
// the registry and its tests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "content/extract/extract.h"

namespace tavmo::extract {

inline constexpr std::array<std::string_view, 77> kTextExts{
    "txt",  "text",   "md",     "markdown", "rst",        "adoc",     "csv",    "tsv",    "json",    "jsonl",
    "ndjson", "log",  "xml",    "svg",      "srt",        "vtt",      "tex",    "html",   "htm",     "css",
    "scss", "sass",   "less",   "js",       "mjs",        "cjs",      "jsx",    "ts",     "tsx",     "vue",
    "svelte", "go",   "py",     "php",      "rb",         "rs",       "java",   "kt",     "kts",     "swift",
    "c",    "h",      "cc",     "cpp",      "hpp",        "cs",       "scala",  "lua",    "pl",      "r",
    "dart", "ex",     "exs",    "erl",      "hs",         "sh",       "bash",   "zsh",    "fish",    "ps1",
    "bat",  "cmd",    "sql",    "yaml",     "yml",        "toml",     "ini",    "cfg",    "conf",    "env",
    "properties", "dockerfile", "makefile", "gradle", "tf", "proto",  "graphql"};

inline constexpr std::array<std::string_view, 13> kTextMimes{
    "application/json",        "application/ld+json", "application/xml",        "application/javascript",
    "application/x-javascript", "application/typescript", "application/x-sh", "application/x-shellscript",
    "application/sql",         "application/x-yaml",  "application/yaml",       "application/toml",
    "image/svg+xml"};

// The shared instances of the office and PDF extractors (both isolated).
Extractor* OfficeExtractor();
Extractor* PdfExtractor();

// White space (blank, tab, line ends, form feed) cut from both ends.
std::string_view trimBlank(std::string_view s);
// The cut position at most limit bytes in, moved back over continuation
// bytes so no code point is split.
size_t cutAt(std::string_view text, size_t limit);

// "ppt/slides/slide12.xml" → 12; nothing for another name.
std::optional<uint64_t> slideNum(std::string_view name);
// Slides by number where both have one, else by name.
bool slideLess(std::string_view a, std::string_view b);

}  // namespace tavmo::extract
