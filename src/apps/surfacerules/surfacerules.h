// The rules of a form drawn on an app screen, applied to the answers a
// browser submits: which fields are visible under those answers (a field
// may be shown only while another answer has certain values), the answers
// of hidden fields dropped, the visible required fields left unanswered,
// and each remaining answer judged against its field, its PIN node or its
// PDF fill node.
//
// Visibility is a fixpoint: the answers of hidden fields are removed and
// the conditions read again, so a field shown by a hidden field's answer
// is hidden too. Removing answers only hides more fields, so the visible
// set shrinks from pass to pass; there are at most as many passes as
// keyed fields, plus one.
//
// Answers are the event's decoded "values" object. Pure functions; safe
// from any thread.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "apps/appsurface/appsurface.h"
#include "kit/pluginwire/manifest.h"
#include "kit/pluginwire/messages.h"

namespace tavmo::surfacerules {

using appsurface::FieldProblem;
using pluginwire::Condition;
using pluginwire::Field;
using pluginwire::Node;

// The fields of a node's properties: its "fields" list read as form
// fields, keeping those with a key; none when the list does not read.
std::vector<Field> SurfaceNodeFields(const nlohmann::json& props);
// The fields of every form node of a tree, depth first, each node before
// its children.
std::vector<Field> SurfaceFormFields(const std::vector<Node>& nodes);

// An answer as texts: none when missing (or null), a list element by
// element, any other answer as its one text (appsurface::ValueString).
std::vector<std::string> SurfaceValueStrings(const nlohmann::json& answer);
// Whether the answers meet a condition: always without one or without a
// key; with no values, when the answer at the key is answered; else when
// it is answered and one of its texts is one of the values.
bool SurfaceConditionMet(const std::optional<Condition>& cond, const nlohmann::json& answers);

// The keyed fields visible under the answers, in field order.
std::vector<Field> VisibleSurfaceFields(const std::vector<Field>& fields, const nlohmann::json& answers);
// The keys of the keyed fields that are not visible, in field order.
std::vector<std::string> HiddenSurfaceKeys(const std::vector<Field>& fields, const nlohmann::json& answers);
// A copy of the answers without those of hidden fields; answers under keys
// of no field stay. Anything but an object is returned as it is.
nlohmann::json StripHiddenSurfaceValues(const std::vector<Field>& fields, const nlohmann::json& answers);
// The visible fields, in order, that are required (always, or by their
// required_when under the answers without hidden ones) and unanswered.
std::vector<Field> MissingRequiredSurfaceFields(const std::vector<Field>& fields, const nlohmann::json& answers);

// The answers judged: every visible field's answer against its field, then
// every pin-input node's answer against its length and every PDF fill
// node's answer against its boxes (its normalised value replacing the
// answer). The judged answers and the problems, field problems first.
std::pair<nlohmann::json, std::vector<FieldProblem>> JudgeSurfaceValues(const std::vector<Node>& nodes,
                                                                        const std::vector<Field>& fields,
                                                                        const nlohmann::json& answers);

}  // namespace tavmo::surfacerules
