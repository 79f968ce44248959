// What the JSON forms of the kit's records are built from: one reader and
// one writer per record (manifest_json.cpp, messages_json.cpp), over the
// object reader and writer below. Private to this package.
//
// JSON is declared here, not included: the templates below name the JSON
// types through their own parameters, so they are checked where a codec
// unit, which includes the whole library, uses them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/time.h"
#include "kit/pluginwire/codec.h"

namespace tavmo::pluginwire::wire_impl {

using J = nlohmann::json;
using OJ = nlohmann::ordered_json;

// A reading failure: where (a path of keys and indexes) and what.
struct Failure {
  std::string path;
  std::string what;
  std::string Message() const { return path.empty() ? what : path + ": " + what; }
};

[[noreturn]] void Fail(std::string what);
// "expected <what>, got <the value as JSON, cut>".
[[noreturn]] void Expected(std::string_view what, const J& got);
// The value as compact JSON, cut to 80 bytes followed by "…".
std::string Shown(const J& j);

// Runs f; a failure inside gets seg put in front of its path ("key" or
// "[3]").
template <class F>
void At(std::string_view seg, F&& f) {
  try {
    f();
  } catch (Failure& e) {
    if (e.path.empty()) {
      e.path = std::string(seg);
    } else {
      e.path = std::string(seg) + (e.path.front() == '[' ? "" : ".") + e.path;
    }
    throw;
  }
}

void Read(const J& j, std::string& out, Mode m);
void Read(const J& j, int64_t& out, Mode m);
void Read(const J& j, bool& out, Mode m);
void Read(const J& j, base::Time& out, Mode m);
void Read(const J& j, Manifest& out, Mode m);
void Read(const J& j, Field& out, Mode m);
void Read(const J& j, FieldOption& out, Mode m);
void Read(const J& j, Condition& out, Mode m);
void Read(const J& j, Action& out, Mode m);
void Read(const J& j, Applies& out, Mode m);
void Read(const J& j, Output& out, Mode m);
void Read(const J& j, Limits& out, Mode m);
void Read(const J& j, View& out, Mode m);
void Read(const J& j, UserPermission& out, Mode m);
void Read(const J& j, PublicPage& out, Mode m);
void Read(const J& j, PagePurpose& out, Mode m);
void Read(const J& j, WasmSource& out, Mode m);
void Read(const J& j, UISpec& out, Mode m);
void Read(const J& j, UIBundle& out, Mode m);
void Read(const J& j, UIExternal& out, Mode m);
void Read(const J& j, UIExtra& out, Mode m);
void Read(const J& j, NewDocument& out, Mode m);
void Read(const J& j, ThumbnailSpec& out, Mode m);
void Read(const J& j, EncryptedFolders& out, Mode m);
void Read(const J& j, CoEditSpec& out, Mode m);
void Read(const J& j, EnginesSpec& out, Mode m);
void Read(const J& j, OfficeEngineSpec& out, Mode m);
void Read(const J& j, Route& out, Mode m);
void Read(const J& j, SetupSpec& out, Mode m);
void Read(const J& j, SetupReset& out, Mode m);
void Read(const J& j, LinkShortenerSpec& out, Mode m);
void Read(const J& j, CallContext& out, Mode m);
void Read(const J& j, Actor& out, Mode m);
void Read(const J& j, FileRef& out, Mode m);
void Read(const J& j, OutputRef& out, Mode m);
void Read(const J& j, HostError& out, Mode m);
void Read(const J& j, RouteBase& out, Mode m);
void Read(const J& j, DescribeInput& out, Mode m);
void Read(const J& j, ActionRunInput& out, Mode m);
void Read(const J& j, ActionRunOutput& out, Mode m);
void Read(const J& j, ViewEventInput& out, Mode m);
void Read(const J& j, UICallInput& out, Mode m);
void Read(const J& j, UICallOutput& out, Mode m);
void Read(const J& j, TickInput& out, Mode m);
void Read(const J& j, TickOutput& out, Mode m);
void Read(const J& j, ScheduleItem& out, Mode m);
void Read(const J& j, RouteInput& out, Mode m);
void Read(const J& j, RoutePage& out, Mode m);
void Read(const J& j, RouteOutput& out, Mode m);
void Read(const J& j, ShortenTarget& out, Mode m);
void Read(const J& j, ShortenInput& out, Mode m);
void Read(const J& j, ShortenOutput& out, Mode m);
void Read(const J& j, ThumbnailInput& out, Mode m);
void Read(const J& j, ThumbnailOutput& out, Mode m);
void Read(const J& j, ResetInput& out, Mode m);
void Read(const J& j, Surface& out, Mode m);
void Read(const J& j, Node& out, Mode m);
void Read(const J& j, SurfaceAction& out, Mode m);
void Read(const J& j, Section& out, Mode m);
void Read(const J& j, JobRequest& out, Mode m);
void Read(const J& j, OpenRequest& out, Mode m);

template <class T, class Json>
void Read(const Json& j, std::vector<T>& out, Mode m) {
  if (!j.is_array()) Expected("a list", j);
  out.clear();
  out.reserve(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    At("[" + std::to_string(i) + "]", [&] {
      T v{};
      if (!j[i].is_null()) Read(j[i], v, m);
      out.push_back(std::move(v));
    });
  }
}

template <class T, class Json>
void Read(const Json& j, std::map<std::string, T>& out, Mode m) {
  if (!j.is_object()) Expected("an object", j);
  out.clear();
  for (auto it = j.begin(); it != j.end(); ++it) {
    At(it.key(), [&] {
      T v{};
      if (!it->is_null()) Read(*it, v, m);
      out.emplace(it.key(), std::move(v));
    });
  }
}

template <class T, class Json>
void Read(const Json& j, std::optional<T>& out, Mode m) {
  T v{};
  Read(j, v, m);
  out = std::move(v);
}

// Reads the members of one JSON object. A member that is absent or null
// leaves its field as it is; End refuses, in strict mode, every key no Get
// asked for.
class Obj {
 public:
  Obj(const J& j, Mode m);

  template <class T>
  void Get(std::string_view key, T& out) {
    if (const J* v = take(key)) At(key, [&] { Read(*v, out, mode_); });
  }
  // Any JSON value.
  void Any(std::string_view key, J& out);
  // A table from text to any JSON: a JSON object.
  void Table(std::string_view key, J& out);
  // The raw member, marked as read; nullptr when absent or null.
  const J* Raw(std::string_view key) { return take(key); }
  void End();

 private:
  const J* take(std::string_view key);
  const J& j_;
  Mode mode_;
  std::vector<std::string_view> asked_;
};

OJ Write(const std::string& v);
OJ Write(int64_t v);
OJ Write(bool v);
OJ Write(base::Time v);
OJ Write(const J& v);
OJ Write(const Manifest& v);
OJ Write(const Field& v);
OJ Write(const FieldOption& v);
OJ Write(const Condition& v);
OJ Write(const Action& v);
OJ Write(const Applies& v);
OJ Write(const Output& v);
OJ Write(const Limits& v);
OJ Write(const View& v);
OJ Write(const UserPermission& v);
OJ Write(const PublicPage& v);
OJ Write(const PagePurpose& v);
OJ Write(const WasmSource& v);
OJ Write(const UISpec& v);
OJ Write(const UIBundle& v);
OJ Write(const UIExternal& v);
OJ Write(const UIExtra& v);
OJ Write(const NewDocument& v);
OJ Write(const ThumbnailSpec& v);
OJ Write(const EncryptedFolders& v);
OJ Write(const CoEditSpec& v);
OJ Write(const EnginesSpec& v);
OJ Write(const OfficeEngineSpec& v);
OJ Write(const Route& v);
OJ Write(const SetupSpec& v);
OJ Write(const SetupReset& v);
OJ Write(const LinkShortenerSpec& v);
OJ Write(const CallContext& v);
OJ Write(const Actor& v);
OJ Write(const FileRef& v);
OJ Write(const OutputRef& v);
OJ Write(const HostError& v);
OJ Write(const RouteBase& v);
OJ Write(const DescribeInput& v);
OJ Write(const ActionRunInput& v);
OJ Write(const ActionRunOutput& v);
OJ Write(const ViewEventInput& v);
OJ Write(const UICallInput& v);
OJ Write(const UICallOutput& v);
OJ Write(const TickInput& v);
OJ Write(const TickOutput& v);
OJ Write(const ScheduleItem& v);
OJ Write(const RouteInput& v);
OJ Write(const RoutePage& v);
OJ Write(const RouteOutput& v);
OJ Write(const ShortenTarget& v);
OJ Write(const ShortenInput& v);
OJ Write(const ShortenOutput& v);
OJ Write(const ThumbnailInput& v);
OJ Write(const ThumbnailOutput& v);
OJ Write(const ResetInput& v);
OJ Write(const Surface& v);
OJ Write(const Node& v);
OJ Write(const SurfaceAction& v);
OJ Write(const Section& v);
OJ Write(const JobRequest& v);
OJ Write(const OpenRequest& v);

template <class T, class Out = OJ>
Out Write(const std::vector<T>& v) {
  Out out = Out::array();
  for (const T& x : v) out.push_back(Write(x));
  return out;
}

template <class T, class Out = OJ>
Out Write(const std::map<std::string, T>& v) {
  Out out = Out::object();
  for (const auto& [k, x] : v) out[k] = Write(x);
  return out;
}

template <class T, class Out = OJ>
Out Write(const std::optional<T>& v) {
  return v ? Out(Write(*v)) : Out();
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The empty value a member marked "left out when empty" is not written
// with: "", 0, false, an empty list or table, an absent block, null, the
// zero time.
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_integral_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, base::Time>) {
    return base::IsZero(v);
  } else if constexpr (std::is_same_v<T, J>) {
    return v.is_null() || ((v.is_object() || v.is_array()) && v.empty());
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else {
    return v.empty();
  }
}

// Writes the members of one JSON object in the order they are put (Out is
// always OJ: ObjW below).
template <class Out>
class ObjWriter {
 public:
  template <class T>
  ObjWriter& Put(std::string_view key, const T& v) {
    j_[std::string(key)] = Write(v);
    return *this;
  }
  // Put unless v is empty.
  template <class T>
  ObjWriter& PutIf(std::string_view key, const T& v) {
    if (!IsEmpty(v)) Put(key, v);
    return *this;
  }
  Out Done() { return std::move(j_); }

 private:
  Out j_ = Out::object();
};
using ObjW = ObjWriter<OJ>;

}  // namespace tavmo::pluginwire::wire_impl
