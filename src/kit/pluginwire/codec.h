// The JSON forms of the plug-in kit's records.
//
// Keys are lower snake case and written in the order the records list
// them; members marked as left out when empty are not written when they
// hold their empty value, an absent block is written as nothing (never
// null), and a block held by value is always written.
//
// Two ways of reading, one function with a mode: strict refuses a key the
// record does not define (what an administrator installs), lenient ignores
// it (what a guest answers). Form fields and their options are always read
// leniently, as the app's own field reader does. Every failure names where
// it happened ("actions[1].applies: unknown key \"x\"").
//
// Decode reads bytes from outside: it refuses a document over its size
// limit and one nesting deeper than kMaxDepth before building any tree.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "kit/pluginwire/manifest.h"
#include "kit/pluginwire/messages.h"

namespace tavmo::pluginwire {

enum class Mode { kStrict, kLenient };

// The deepest nesting of arrays and objects a document may have.
inline constexpr size_t kMaxDepth = 64;
// The largest manifest (the registry's own upload limit: a language pack's
// translations alone may come to 4 MiB).
inline constexpr size_t kMaxManifestBytes = size_t{16} << 20;
// The largest call message or answer of any other kind.
inline constexpr size_t kMaxMessageBytes = size_t{1} << 20;

// The records with a JSON form: every type below works with the templates.
//   Manifest, Field, FieldOption, Condition, Action, Applies, Output,
//   Limits, View, UserPermission, PublicPage, UISpec, Route,
//   CallContext, Actor, FileRef, OutputRef, HostError, RouteBase,
//   DescribeInput, ActionRunInput, ActionRunOutput, ViewEventInput,
//   UICallInput, UICallOutput, TickInput, TickOutput, ScheduleItem,
//   RouteInput, RoutePage, RouteOutput, ShortenTarget, ShortenInput,
//   ShortenOutput, ThumbnailInput, ThumbnailOutput, ResetInput, Surface,
//   Node, SurfaceAction, Section, JobRequest, OpenRequest, Text.

// The size limit Decode applies to T when none is given.
template <class T>
constexpr size_t DefaultMaxBytes() {
  if constexpr (std::is_same_v<T, Manifest>) {
    return kMaxManifestBytes;
  } else {
    return kMaxMessageBytes;
  }
}

// Reads one JSON document of type T from bytes (at most max_bytes of them,
// nesting at most kMaxDepth).
template <class T>
base::Result<T> Decode(std::string_view bytes, Mode mode, size_t max_bytes = DefaultMaxBytes<T>());

// Reads T from a parsed JSON value.
template <class T>
base::Result<T> FromJSON(const nlohmann::json& j, Mode mode);

// The JSON form of v, keys in the record's order.
template <class T>
nlohmann::ordered_json ToJSON(const T& v);

// The compact JSON text of v.
template <class T>
std::string Encode(const T& v);

}  // namespace tavmo::pluginwire
