#include "kit/pluginwire/codec.h"

#include <algorithm>
#include <string>

#include "base/strings.h"
#include "kit/pluginwire/codec_impl.h"
#include "lib/json/depth.h"
#include "lib/json/json.h"

namespace tavmo::pluginwire {
namespace wire_impl {

void Fail(std::string what) { throw Failure{"", std::move(what)}; }

std::string Shown(const J& j) {
  std::string s = json::Dump(j);
  if (s.size() <= 80) return s;
  size_t cut = 80;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut) + "…";
}

void Expected(std::string_view what, const J& got) { Fail("expected " + std::string(what) + ", got " + Shown(got)); }

void Read(const J& j, std::string& out, Mode) {
  if (!j.is_string()) Expected("a string", j);
  out = j.get<std::string>();
}

void Read(const J& j, int64_t& out, Mode) {
  if (j.is_number_unsigned()) {
    uint64_t u = j.get<uint64_t>();
    if (!std::in_range<int64_t>(u)) Expected("a whole number that fits 64 bits", j);
    out = static_cast<int64_t>(u);
  } else if (j.is_number_integer()) {
    out = j.get<int64_t>();
  } else {
    Expected("a whole number", j);
  }
}

void Read(const J& j, bool& out, Mode) {
  if (!j.is_boolean()) Expected("true or false", j);
  out = j.get<bool>();
}

void Read(const J& j, base::Time& out, Mode) {
  if (!j.is_string()) Expected("an RFC 3339 time", j);
  auto t = base::ParseRFC3339(j.get_ref<const std::string&>());
  if (!t) Expected("an RFC 3339 time", j);
  out = *t;
}

Obj::Obj(const J& j, Mode m) : j_(j), mode_(m) {
  if (!j.is_object()) Expected("an object", j);
}

const J* Obj::take(std::string_view key) {
  asked_.push_back(key);
  auto it = j_.find(key);
  if (it == j_.end() || it->is_null()) return nullptr;
  return &*it;
}

void Obj::Any(std::string_view key, J& out) {
  if (const J* v = take(key)) out = *v;
}

void Obj::Table(std::string_view key, J& out) {
  if (const J* v = take(key)) {
    At(key, [&] {
      if (!v->is_object()) Expected("an object", *v);
      out = *v;
    });
  }
}

void Obj::End() {
  if (mode_ != Mode::kStrict) return;
  for (auto it = j_.begin(); it != j_.end(); ++it) {
    if (std::find(asked_.begin(), asked_.end(), std::string_view(it.key())) == asked_.end()) {
      Fail("unknown key " + base::Quote(it.key()));
    }
  }
}

OJ Write(const std::string& v) { return v; }
OJ Write(int64_t v) { return v; }
OJ Write(bool v) { return v; }
OJ Write(base::Time v) { return base::FormatRFC3339Nano(v); }
OJ Write(const J& v) { return OJ(v); }

}  // namespace wire_impl

template <class T>
base::Result<T> FromJSON(const nlohmann::json& j, Mode mode) {
  T out{};
  try {
    wire_impl::Read(j, out, mode);
  } catch (const wire_impl::Failure& f) {
    return base::Fail(f.Message());
  }
  return out;
}

template <class T>
base::Result<T> Decode(std::string_view bytes, Mode mode, size_t max_bytes) {
  if (bytes.size() > max_bytes) {
    return base::Fail(base::Errorf("the document is {} bytes, over the limit of {} bytes", bytes.size(), max_bytes));
  }
  if (json::TooDeepAt(bytes, kMaxDepth) != std::string_view::npos) {
    return base::Fail(base::Errorf("the document nests deeper than the limit of {} levels", kMaxDepth));
  }
  auto j = json::Parse(bytes);
  if (!j) return base::Fail(std::string(base::TrimPrefix(j.error().message(), "json: ")));
  return FromJSON<T>(*j, mode);
}

template <class T>
nlohmann::ordered_json ToJSON(const T& v) {
  return wire_impl::Write(v);
}

template <class T>
std::string Encode(const T& v) {
  return json::Dump(ToJSON(v));
}

template base::Result<Manifest> Decode<Manifest>(std::string_view, Mode, size_t);
template base::Result<Manifest> FromJSON<Manifest>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<Manifest>(const Manifest&);
template std::string Encode<Manifest>(const Manifest&);
template base::Result<Field> Decode<Field>(std::string_view, Mode, size_t);
template base::Result<Field> FromJSON<Field>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<Field>(const Field&);
template std::string Encode<Field>(const Field&);
template base::Result<FieldOption> Decode<FieldOption>(std::string_view, Mode, size_t);
template base::Result<FieldOption> FromJSON<FieldOption>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<FieldOption>(const FieldOption&);
template std::string Encode<FieldOption>(const FieldOption&);
template base::Result<Condition> Decode<Condition>(std::string_view, Mode, size_t);
template base::Result<Condition> FromJSON<Condition>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<Condition>(const Condition&);
template std::string Encode<Condition>(const Condition&);
template base::Result<Action> Decode<Action>(std::string_view, Mode, size_t);
template base::Result<Action> FromJSON<Action>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<Action>(const Action&);
template std::string Encode<Action>(const Action&);
template base::Result<Applies> Decode<Applies>(std::string_view, Mode, size_t);
template base::Result<Applies> FromJSON<Applies>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<Applies>(const Applies&);
template std::string Encode<Applies>(const Applies&);
template base::Result<Output> Decode<Output>(std::string_view, Mode, size_t);
template base::Result<Output> FromJSON<Output>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<Output>(const Output&);
template std::string Encode<Output>(const Output&);
template base::Result<Limits> Decode<Limits>(std::string_view, Mode, size_t);
template base::Result<Limits> FromJSON<Limits>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<Limits>(const Limits&);
template std::string Encode<Limits>(const Limits&);
template base::Result<View> Decode<View>(std::string_view, Mode, size_t);
template base::Result<View> FromJSON<View>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<View>(const View&);
template std::string Encode<View>(const View&);
template base::Result<UserPermission> Decode<UserPermission>(std::string_view, Mode, size_t);
template base::Result<UserPermission> FromJSON<UserPermission>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<UserPermission>(const UserPermission&);
template std::string Encode<UserPermission>(const UserPermission&);
template base::Result<PublicPage> Decode<PublicPage>(std::string_view, Mode, size_t);
template base::Result<PublicPage> FromJSON<PublicPage>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<PublicPage>(const PublicPage&);
template std::string Encode<PublicPage>(const PublicPage&);
template base::Result<PagePurpose> Decode<PagePurpose>(std::string_view, Mode, size_t);
template base::Result<PagePurpose> FromJSON<PagePurpose>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<PagePurpose>(const PagePurpose&);
template std::string Encode<PagePurpose>(const PagePurpose&);
template base::Result<WasmSource> Decode<WasmSource>(std::string_view, Mode, size_t);
template base::Result<WasmSource> FromJSON<WasmSource>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<WasmSource>(const WasmSource&);
template std::string Encode<WasmSource>(const WasmSource&);
template base::Result<UISpec> Decode<UISpec>(std::string_view, Mode, size_t);
template base::Result<UISpec> FromJSON<UISpec>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<UISpec>(const UISpec&);
template std::string Encode<UISpec>(const UISpec&);
template base::Result<UIBundle> Decode<UIBundle>(std::string_view, Mode, size_t);
template base::Result<UIBundle> FromJSON<UIBundle>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<UIBundle>(const UIBundle&);
template std::string Encode<UIBundle>(const UIBundle&);
template base::Result<UIExternal> Decode<UIExternal>(std::string_view, Mode, size_t);
template base::Result<UIExternal> FromJSON<UIExternal>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<UIExternal>(const UIExternal&);
template std::string Encode<UIExternal>(const UIExternal&);
template base::Result<UIExtra> Decode<UIExtra>(std::string_view, Mode, size_t);
template base::Result<UIExtra> FromJSON<UIExtra>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<UIExtra>(const UIExtra&);
template std::string Encode<UIExtra>(const UIExtra&);
template base::Result<NewDocument> Decode<NewDocument>(std::string_view, Mode, size_t);
template base::Result<NewDocument> FromJSON<NewDocument>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<NewDocument>(const NewDocument&);
template std::string Encode<NewDocument>(const NewDocument&);
template base::Result<ThumbnailSpec> Decode<ThumbnailSpec>(std::string_view, Mode, size_t);
template base::Result<ThumbnailSpec> FromJSON<ThumbnailSpec>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<ThumbnailSpec>(const ThumbnailSpec&);
template std::string Encode<ThumbnailSpec>(const ThumbnailSpec&);
template base::Result<EncryptedFolders> Decode<EncryptedFolders>(std::string_view, Mode, size_t);
template base::Result<EncryptedFolders> FromJSON<EncryptedFolders>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<EncryptedFolders>(const EncryptedFolders&);
template std::string Encode<EncryptedFolders>(const EncryptedFolders&);
template base::Result<CoEditSpec> Decode<CoEditSpec>(std::string_view, Mode, size_t);
template base::Result<CoEditSpec> FromJSON<CoEditSpec>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<CoEditSpec>(const CoEditSpec&);
template std::string Encode<CoEditSpec>(const CoEditSpec&);
template base::Result<EnginesSpec> Decode<EnginesSpec>(std::string_view, Mode, size_t);
template base::Result<EnginesSpec> FromJSON<EnginesSpec>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<EnginesSpec>(const EnginesSpec&);
template std::string Encode<EnginesSpec>(const EnginesSpec&);
template base::Result<OfficeEngineSpec> Decode<OfficeEngineSpec>(std::string_view, Mode, size_t);
template base::Result<OfficeEngineSpec> FromJSON<OfficeEngineSpec>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<OfficeEngineSpec>(const OfficeEngineSpec&);
template std::string Encode<OfficeEngineSpec>(const OfficeEngineSpec&);
template base::Result<Route> Decode<Route>(std::string_view, Mode, size_t);
template base::Result<Route> FromJSON<Route>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<Route>(const Route&);
template std::string Encode<Route>(const Route&);
template base::Result<SetupSpec> Decode<SetupSpec>(std::string_view, Mode, size_t);
template base::Result<SetupSpec> FromJSON<SetupSpec>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<SetupSpec>(const SetupSpec&);
template std::string Encode<SetupSpec>(const SetupSpec&);
template base::Result<SetupReset> Decode<SetupReset>(std::string_view, Mode, size_t);
template base::Result<SetupReset> FromJSON<SetupReset>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<SetupReset>(const SetupReset&);
template std::string Encode<SetupReset>(const SetupReset&);
template base::Result<LinkShortenerSpec> Decode<LinkShortenerSpec>(std::string_view, Mode, size_t);
template base::Result<LinkShortenerSpec> FromJSON<LinkShortenerSpec>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<LinkShortenerSpec>(const LinkShortenerSpec&);
template std::string Encode<LinkShortenerSpec>(const LinkShortenerSpec&);
template base::Result<CallContext> Decode<CallContext>(std::string_view, Mode, size_t);
template base::Result<CallContext> FromJSON<CallContext>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<CallContext>(const CallContext&);
template std::string Encode<CallContext>(const CallContext&);
template base::Result<Actor> Decode<Actor>(std::string_view, Mode, size_t);
template base::Result<Actor> FromJSON<Actor>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<Actor>(const Actor&);
template std::string Encode<Actor>(const Actor&);
template base::Result<FileRef> Decode<FileRef>(std::string_view, Mode, size_t);
template base::Result<FileRef> FromJSON<FileRef>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<FileRef>(const FileRef&);
template std::string Encode<FileRef>(const FileRef&);
template base::Result<OutputRef> Decode<OutputRef>(std::string_view, Mode, size_t);
template base::Result<OutputRef> FromJSON<OutputRef>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<OutputRef>(const OutputRef&);
template std::string Encode<OutputRef>(const OutputRef&);
template base::Result<HostError> Decode<HostError>(std::string_view, Mode, size_t);
template base::Result<HostError> FromJSON<HostError>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<HostError>(const HostError&);
template std::string Encode<HostError>(const HostError&);
template base::Result<RouteBase> Decode<RouteBase>(std::string_view, Mode, size_t);
template base::Result<RouteBase> FromJSON<RouteBase>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<RouteBase>(const RouteBase&);
template std::string Encode<RouteBase>(const RouteBase&);
template base::Result<DescribeInput> Decode<DescribeInput>(std::string_view, Mode, size_t);
template base::Result<DescribeInput> FromJSON<DescribeInput>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<DescribeInput>(const DescribeInput&);
template std::string Encode<DescribeInput>(const DescribeInput&);
template base::Result<ActionRunInput> Decode<ActionRunInput>(std::string_view, Mode, size_t);
template base::Result<ActionRunInput> FromJSON<ActionRunInput>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<ActionRunInput>(const ActionRunInput&);
template std::string Encode<ActionRunInput>(const ActionRunInput&);
template base::Result<ActionRunOutput> Decode<ActionRunOutput>(std::string_view, Mode, size_t);
template base::Result<ActionRunOutput> FromJSON<ActionRunOutput>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<ActionRunOutput>(const ActionRunOutput&);
template std::string Encode<ActionRunOutput>(const ActionRunOutput&);
template base::Result<ViewEventInput> Decode<ViewEventInput>(std::string_view, Mode, size_t);
template base::Result<ViewEventInput> FromJSON<ViewEventInput>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<ViewEventInput>(const ViewEventInput&);
template std::string Encode<ViewEventInput>(const ViewEventInput&);
template base::Result<UICallInput> Decode<UICallInput>(std::string_view, Mode, size_t);
template base::Result<UICallInput> FromJSON<UICallInput>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<UICallInput>(const UICallInput&);
template std::string Encode<UICallInput>(const UICallInput&);
template base::Result<UICallOutput> Decode<UICallOutput>(std::string_view, Mode, size_t);
template base::Result<UICallOutput> FromJSON<UICallOutput>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<UICallOutput>(const UICallOutput&);
template std::string Encode<UICallOutput>(const UICallOutput&);
template base::Result<TickInput> Decode<TickInput>(std::string_view, Mode, size_t);
template base::Result<TickInput> FromJSON<TickInput>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<TickInput>(const TickInput&);
template std::string Encode<TickInput>(const TickInput&);
template base::Result<TickOutput> Decode<TickOutput>(std::string_view, Mode, size_t);
template base::Result<TickOutput> FromJSON<TickOutput>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<TickOutput>(const TickOutput&);
template std::string Encode<TickOutput>(const TickOutput&);
template base::Result<ScheduleItem> Decode<ScheduleItem>(std::string_view, Mode, size_t);
template base::Result<ScheduleItem> FromJSON<ScheduleItem>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<ScheduleItem>(const ScheduleItem&);
template std::string Encode<ScheduleItem>(const ScheduleItem&);
template base::Result<RouteInput> Decode<RouteInput>(std::string_view, Mode, size_t);
template base::Result<RouteInput> FromJSON<RouteInput>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<RouteInput>(const RouteInput&);
template std::string Encode<RouteInput>(const RouteInput&);
template base::Result<RoutePage> Decode<RoutePage>(std::string_view, Mode, size_t);
template base::Result<RoutePage> FromJSON<RoutePage>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<RoutePage>(const RoutePage&);
template std::string Encode<RoutePage>(const RoutePage&);
template base::Result<RouteOutput> Decode<RouteOutput>(std::string_view, Mode, size_t);
template base::Result<RouteOutput> FromJSON<RouteOutput>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<RouteOutput>(const RouteOutput&);
template std::string Encode<RouteOutput>(const RouteOutput&);
template base::Result<ShortenTarget> Decode<ShortenTarget>(std::string_view, Mode, size_t);
template base::Result<ShortenTarget> FromJSON<ShortenTarget>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<ShortenTarget>(const ShortenTarget&);
template std::string Encode<ShortenTarget>(const ShortenTarget&);
template base::Result<ShortenInput> Decode<ShortenInput>(std::string_view, Mode, size_t);
template base::Result<ShortenInput> FromJSON<ShortenInput>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<ShortenInput>(const ShortenInput&);
template std::string Encode<ShortenInput>(const ShortenInput&);
template base::Result<ShortenOutput> Decode<ShortenOutput>(std::string_view, Mode, size_t);
template base::Result<ShortenOutput> FromJSON<ShortenOutput>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<ShortenOutput>(const ShortenOutput&);
template std::string Encode<ShortenOutput>(const ShortenOutput&);
template base::Result<ThumbnailInput> Decode<ThumbnailInput>(std::string_view, Mode, size_t);
template base::Result<ThumbnailInput> FromJSON<ThumbnailInput>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<ThumbnailInput>(const ThumbnailInput&);
template std::string Encode<ThumbnailInput>(const ThumbnailInput&);
template base::Result<ThumbnailOutput> Decode<ThumbnailOutput>(std::string_view, Mode, size_t);
template base::Result<ThumbnailOutput> FromJSON<ThumbnailOutput>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<ThumbnailOutput>(const ThumbnailOutput&);
template std::string Encode<ThumbnailOutput>(const ThumbnailOutput&);
template base::Result<ResetInput> Decode<ResetInput>(std::string_view, Mode, size_t);
template base::Result<ResetInput> FromJSON<ResetInput>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<ResetInput>(const ResetInput&);
template std::string Encode<ResetInput>(const ResetInput&);
template base::Result<Surface> Decode<Surface>(std::string_view, Mode, size_t);
template base::Result<Surface> FromJSON<Surface>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<Surface>(const Surface&);
template std::string Encode<Surface>(const Surface&);
template base::Result<Node> Decode<Node>(std::string_view, Mode, size_t);
template base::Result<Node> FromJSON<Node>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<Node>(const Node&);
template std::string Encode<Node>(const Node&);
template base::Result<SurfaceAction> Decode<SurfaceAction>(std::string_view, Mode, size_t);
template base::Result<SurfaceAction> FromJSON<SurfaceAction>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<SurfaceAction>(const SurfaceAction&);
template std::string Encode<SurfaceAction>(const SurfaceAction&);
template base::Result<Section> Decode<Section>(std::string_view, Mode, size_t);
template base::Result<Section> FromJSON<Section>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<Section>(const Section&);
template std::string Encode<Section>(const Section&);
template base::Result<JobRequest> Decode<JobRequest>(std::string_view, Mode, size_t);
template base::Result<JobRequest> FromJSON<JobRequest>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<JobRequest>(const JobRequest&);
template std::string Encode<JobRequest>(const JobRequest&);
template base::Result<OpenRequest> Decode<OpenRequest>(std::string_view, Mode, size_t);
template base::Result<OpenRequest> FromJSON<OpenRequest>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<OpenRequest>(const OpenRequest&);
template std::string Encode<OpenRequest>(const OpenRequest&);
template base::Result<Text> Decode<Text>(std::string_view, Mode, size_t);
template base::Result<Text> FromJSON<Text>(const nlohmann::json&, Mode);
template nlohmann::ordered_json ToJSON<Text>(const Text&);
template std::string Encode<Text>(const Text&);

}  // namespace tavmo::pluginwire
