// The file handle functions: file_open, file_read, file_create,
// file_write and file_close over the call scope's file table.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "apps/runtime/hostfn.h"
#include "apps/runtime/hostfn_impl.h"
#include "apps/runtime/scope.h"
#include "base/context.h"
#include "base/error.h"
#include "kit/appclock/appclock.h"
#include "lib/json/json.h"

namespace tavmo::runtime {

namespace {

constexpr std::string_view kFilesRead = "files:read";

base::Error badJSON() { return HostErr(kInvalid, "bad json"); }

base::Error notGrantedRead() { return HostErr(kPermissionDenied, "plugin was not granted files:read"); }

appclock::Value plainValue(nlohmann::json j) { return appclock::Value{std::move(j)}; }

}  // namespace

base::Result<nlohmann::json> DecodeInput(std::string_view input) {
  auto j = json::Parse(input);
  if (!j || !j->is_object()) return base::Fail(badJSON());
  return std::move(*j);
}

base::Result<int64_t> IntField(const nlohmann::json& in, std::string_view key) {
  auto it = in.find(key);
  if (it == in.end() || it->is_null()) return int64_t{0};
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(
      it->get<uint64_t>(), static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
  return base::Fail(badJSON());
}

base::Result<std::string> TextField(const nlohmann::json& in, std::string_view key) {
  auto it = in.find(key);
  if (it == in.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Fail(badJSON());
  return it->get<std::string>();
}

JSONHandler FileOpen() {
  return [](const base::Context& ctx, Scope& scope, std::string_view input) -> base::Result<appclock::Value> {
    auto in = TRY(DecodeInput(input));
    std::string ref = TRY(TextField(in, "ref"));
    std::optional<ScopeFile> f = scope.File(ref);
    bool exempt = f && (f->Asset || scope.Thumb);
    if (!exempt && !scope.App().Grants.Has(kFilesRead)) return base::Fail(notGrantedRead());
    auto opened = TRY(scope.OpenRead(ctx, ref));
    return plainValue({{"handle", opened.Handle}, {"size", opened.Size}});
  };
}

RawHandler FileRead() {
  return [](const base::Context&, Scope& scope, std::string_view input, RawAnswer& answer) -> base::Status {
    auto in = TRY(DecodeInput(input));
    int64_t handle = TRY(IntField(in, "handle"));
    int64_t most = TRY(IntField(in, "max"));
    if (!scope.Thumb && !scope.HandleIsAsset(handle) && !scope.App().Grants.Has(kFilesRead))
      return base::Fail(notGrantedRead());
    // The frame is read in place: its kind byte, then the bytes.
    auto room = TRY(answer.Room(1 + Scope::ReadAmount(most)));
    size_t got = TRY(scope.ReadInto(handle, most, room.subspan(1)));
    room[0] = got == 0 ? kFrameEnd : kFrameData;
    answer.Use(1 + got);
    return {};
  };
}

JSONHandler FileCreate() {
  return [](const base::Context&, Scope& scope, std::string_view input) -> base::Result<appclock::Value> {
    auto in = TRY(DecodeInput(input));
    std::string name = TRY(TextField(in, "name"));
    auto made = TRY(scope.Create(name));
    return plainValue({{"handle", made.Handle}, {"ref", made.Ref}});
  };
}

RawHandler FileWrite() {
  return [](const base::Context&, Scope& scope, std::string_view input, RawAnswer& answer) -> base::Status {
    if (input.size() < 8) return base::Fail(HostErr(kInvalid, "short frame"));
    std::string_view chunk = input.substr(8);
    if (chunk.size() > kMaxChunk) return base::Fail(HostErr(kTooLarge, "chunk over 1 MiB"));
    uint64_t number = 0;
    for (int i = 7; i >= 0; --i) number = (number << 8) | static_cast<unsigned char>(input[i]);
    if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return base::Fail(HostErr(kInvalid, "not an open write handle"));
    TRY(scope.Write(static_cast<int64_t>(number), chunk));
    return answer.Put(json::Dump(nlohmann::json{{"written", chunk.size()}}));
  };
}

JSONHandler FileClose() {
  return [](const base::Context&, Scope& scope, std::string_view input) -> base::Result<appclock::Value> {
    auto in = TRY(DecodeInput(input));
    int64_t handle = TRY(IntField(in, "handle"));
    TRY(scope.CloseHandle(handle));
    return plainValue({{"ok", true}});
  };
}

}  // namespace tavmo::runtime
