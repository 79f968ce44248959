// App screens on their way to a browser, and the values people answer on
// them.
//
// SanitizeSurface is the boundary between an app and the browser: only the
// node types the host draws survive, the tree is bounded in depth and size,
// image sources lose their addresses, colours are held to plain CSS colour
// forms, PIN lengths and PDF text rules are normalised, and a surface keeps
// at most 8 actions and a known size.
//
// The value checks judge one answer against its declared field (whole
// numbers within limits, choices among options, yes/no, free text), a PIN
// code of a fixed length, and the boxes of a PDF fill form with their
// rules. Each refusal is a FieldProblem whose sentence (Say) comes from
// the server message catalogue ("server.field." + reason).
//
// Values are decoded JSON. A number arrives either as a binary number or,
// when its literal matters ("12.0" is no whole number, 12.0 as a float
// is), kept as its JSON text (NumberText, ParseKeepingNumbers); every
// check accepts both forms.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "kit/pluginwire/manifest.h"
#include "kit/pluginwire/messages.h"

namespace tavmo::appsurface {

// The node types the host draws; any other is dropped with its children.
inline constexpr std::string_view kDrawnTypes[] = {"text",        "form",       "steps",        "list",
                                                   "progress",    "people-picker", "pin-input", "file-chooser",
                                                   "pdf-fields",  "signature-pad", "preview",   "divider",
                                                   "row"};
// A tree keeps depths 0 to 7 and at most this many nodes.
inline constexpr int kMaxDepth = 8;
inline constexpr int64_t kMaxNodes = 500;
inline constexpr size_t kMaxActions = 8;

// One refused value: the field key (for a PDF box the node id + "." +
// the box id), the reason code and the limit the reason names (0: none).
struct FieldProblem {
  std::string Key;
  std::string Code;
  int64_t Limit = 0;

  bool operator==(const FieldProblem&) const = default;
  // The sentence in a language: "server.field." + Code, with {min} or
  // {max} filled, or counted by Limit for "pin", "too_short" and
  // "too_long".
  std::string Say(std::string_view locale) const;
};
// key, reason, limit (left out when 0).
void to_json(nlohmann::ordered_json& j, const FieldProblem& p);

// The fill rule of a PDF text box: "any", "number" or "email", and length
// limits in characters (0: none).
struct PdfRule {
  std::string Kind = "any";
  int64_t Min = 0;
  int64_t Max = 0;

  bool operator==(const PdfRule&) const = default;
};

// A number kept as its JSON text: the literal exactly as written.
nlohmann::json NumberText(std::string_view literal);
// The literal of a number kept as text; none for any other value.
std::optional<std::string> AsNumberText(const nlohmann::json& v);
// JSON text decoded with every number kept as its literal (the form a
// form answer is judged in); the parser's message when it does not read.
base::Result<nlohmann::json> ParseKeepingNumbers(std::string_view text);

// The shortest decimal text that reads back as the same number, without
// an exponent (32-bit floats at 32-bit precision).
std::string ShortestDecimal(double v);
std::string ShortestDecimal(float v);
// The same digits, written with an exponent when the number is one
// million or more, or below 0.0001 (1e+06, 1e-05).
std::string ShortestGeneral(double v);

// Whether a value counts as answered: not null, a text that is not blank,
// a list with an element, or any other value.
bool Answered(const nlohmann::json& v);
// The text of a value: "null", "true"/"false", an integer's digits, a
// float's shortest decimal, a kept number's literal, a text itself, and
// anything else its compact JSON (empty when it cannot be written).
std::string ValueString(const nlohmann::json& v);

// The value against its field: an unanswered value passes; "int" fields
// want a whole number within min and max, "select" fields choices among
// the options (any when none are declared; a list only with multi),
// "bool" fields yes or no, every other type a scalar.
std::optional<FieldProblem> CheckFieldValue(const nlohmann::json& v, const pluginwire::Field& field);
// A setting's stored text against its field: a blank text is "required"
// only for a required field without show_when and required_when; a
// multi-select text is judged as its comma-separated, trimmed, non-empty
// parts; any other text as it stands.
std::optional<FieldProblem> CheckSetting(std::string_view raw, const pluginwire::Field& field);

// The length of a pin-input node from its length property: 6 when it is
// no number, else its whole part held to 4..8.
int64_t PinLength(const nlohmann::json& length);
// An answered PIN must be a text of exactly length UTF-16 code units
// with no space, tab, carriage return or line feed; else "pin" with the
// length as its limit.
std::optional<FieldProblem> CheckPin(std::string_view node_id, int64_t length, const nlohmann::json& v);

// A PDF box rule read from a value: an object whose kind is "number" or
// "email" (else "any") and whose min and max count when above 0; none for
// anything else or for "any" without limits.
std::optional<PdfRule> NormalizePdfRule(const nlohmann::json& rule);
// The submitted value of a pdf-fields node judged against its boxes (its
// properties' fields and signer): the cleaned value ({"fields": the
// accepted entries in submitted order}) and the problems in the order
// they arose. A value that is no object with a list of fields is answered
// unchanged with one "shape" problem.
std::pair<nlohmann::json, std::vector<FieldProblem>> JudgePdfFill(std::string_view node_id,
                                                                  const nlohmann::json& props,
                                                                  const nlohmann::json& value);

// Sanitises a surface in place (nothing for none): the node tree pruned
// (drawn types, depth, 500 nodes depth first), properties scrubbed and
// normalised, the first 8 actions kept, an unknown size cleared, an open
// request without a path removed.
void SanitizeSurface(pluginwire::Surface* surface);

}  // namespace tavmo::appsurface
