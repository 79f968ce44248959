#include "content/thumb/reason.h"

#include <array>
#include <charconv>
#include <optional>

namespace tavmo::thumb {

namespace {

// What a part of a stored reason must be, and where it goes.
enum class part : uint8_t {
  kNone,   // no part here
  kLimit,  // a decimal number: the limit
  kTries,  // a decimal number of at least 1: the tries
  kApp,    // a name, not empty: the app
  kWhat,   // any text, possibly empty: the detail
  kTool,   // the rest of the text, ":" included, not empty: the tool
};

struct reasonRow {
  std::string_view lead;  // the first part, compared whole
  std::array<part, 2> rest;
  std::string_view code;  // empty: the lead
};

constexpr std::array<reasonRow, 12> kReasons{{
    {"svg_too_large", {part::kLimit, part::kNone}, {}},
    {"svg_timeout", {part::kLimit, part::kNone}, {}},
    {"oo_too_large", {part::kLimit, part::kNone}, {}},
    {"app_failed", {part::kApp, part::kNone}, {}},
    {"app_timeout", {part::kApp, part::kLimit}, {}},
    {"app_too_large", {part::kApp, part::kLimit}, {}},
    {"oo_password", {part::kNone, part::kNone}, {}},
    {"oo_corrupt", {part::kWhat, part::kNone}, {}},
    {"oo_retry", {part::kTries, part::kWhat}, {}},
    {"no_handler", {part::kNone, part::kNone}, {}},
    {"no_tool", {part::kTool, part::kNone}, {}},
    {"archive_encrypted", {part::kNone, part::kNone}, {}},
}};

// Whole texts that stand for a code of their own.
struct wholeRow {
  std::string_view text, code;
};
constexpr std::array<wholeRow, 3> kWhole{{
    {"svg: no engine available", "no_engine"},
    {"rsvg-convert not in PATH", "no_engine"},
    {"archive_too_large", "archive_too_large"},
}};

std::optional<int64_t> reasonNumber(std::string_view s) {
  int64_t v = 0;
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The row's fields when text has its form exactly.
std::optional<ReasonFields> matchRow(const reasonRow& row, std::string_view text) {
  if (!text.starts_with(row.lead)) return std::nullopt;
  std::string_view rest = text.substr(row.lead.size());
  ReasonFields f;
  f.Code = std::string(row.code.empty() ? row.lead : row.code);
  for (part p : row.rest) {
    if (p == part::kNone) break;
    if (!rest.starts_with(':')) return std::nullopt;
    rest.remove_prefix(1);
    std::string_view piece = rest;
    if (p != part::kTool) piece = rest.substr(0, rest.find(':'));
    rest.remove_prefix(piece.size());
    switch (p) {
      case part::kLimit:
      case part::kTries: {
        auto n = reasonNumber(piece);
        if (!n || (p == part::kTries && *n < 1)) return std::nullopt;
        (p == part::kLimit ? f.Limit : f.Tries) = *n;
        break;
      }
      case part::kApp:
        if (piece.empty()) return std::nullopt;
        f.App = std::string(piece);
        break;
      case part::kTool:
        if (piece.empty()) return std::nullopt;
        f.Tool = std::string(piece);
        break;
      case part::kWhat:
        f.Detail = std::string(piece);
        break;
      case part::kNone:
        break;
    }
  }
  if (!rest.empty()) return std::nullopt;
  return f;
}

}  // namespace

ReasonFields DecodeReason(std::string_view reason) {
  for (const auto& row : kWhole) {
    if (reason != row.text) continue;
    ReasonFields f;
    f.Code = std::string(row.code);
    return f;
  }
  for (const auto& row : kReasons) {
    if (auto f = matchRow(row, reason)) return *f;
  }
  ReasonFields f;
  f.Code = "failed";
  f.Detail = std::string(reason);
  return f;
}

std::string AppOf(std::string_view handler) {
  constexpr std::string_view kApp = "app:";
  if (!handler.starts_with(kApp)) return {};
  std::string_view name = handler.substr(kApp.size());
  return std::string(name.substr(0, name.find('/')));
}

}  // namespace tavmo::thumb
