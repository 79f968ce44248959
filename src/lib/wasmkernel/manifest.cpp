#include "lib/wasmkernel/manifest.h"

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/strings.h"
#include "lib/json/json.h"

namespace tavmo::wasmkernel {

base::Result<std::string> ModuleSource::Bytes(const base::Context& ctx) const {
  if (!Data.empty()) return Data;
  if (ctx.Done()) return base::Fail(ctx.Err().error());
  return base::ReadFile(Path);
}

namespace {

base::Error manifestError(std::string_view what) { return base::Errorf("manifest: {}", what); }

template <class T>
base::Result<T> number(const json::Json& j, std::string_view key) {
  const json::Json& v = j.at(std::string(key));
  if (!v.is_number_integer()) return base::Fail(manifestError(fmt::format("\"{}\" must be an integer", key)));
  if constexpr (std::is_unsigned_v<T>) {
    if (v.is_number_unsigned() || v.get<int64_t>() >= 0) {
      uint64_t u = v.get<uint64_t>();
      if (u <= std::numeric_limits<T>::max()) return static_cast<T>(u);
    }
    return base::Fail(manifestError(fmt::format("\"{}\" is out of range", key)));
  } else {
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      return base::Fail(manifestError(fmt::format("\"{}\" is out of range", key)));
    return static_cast<T>(v.get<int64_t>());
  }
}

base::Result<std::string> text(const json::Json& j, std::string_view key) {
  auto it = j.find(std::string(key));
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Fail(manifestError(fmt::format("\"{}\" must be a text", key)));
  return it->get<std::string>();
}

base::Result<std::map<std::string, std::string>> table(const json::Json& j, std::string_view key) {
  std::map<std::string, std::string> out;
  auto it = j.find(std::string(key));
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_object()) return base::Fail(manifestError(fmt::format("\"{}\" must be an object", key)));
  for (const auto& [k, v] : it->items()) {
    if (!v.is_string()) return base::Fail(manifestError(fmt::format("\"{}\".\"{}\" must be a text", key, k)));
    out[k] = v.get<std::string>();
  }
  return out;
}

}  // namespace

base::Result<Manifest> ParseManifest(std::string_view input) {
  auto parsed = json::Parse(input);
  if (!parsed) return base::Fail(base::Wrap(parsed.error(), "manifest"));
  const json::Json& j = *parsed;
  if (!j.is_object()) return base::Fail(manifestError("the manifest must be an object"));
  Manifest m;
  if (auto it = j.find("wasm"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail(manifestError("\"wasm\" must be a list"));
    for (const json::Json& e : *it) {
      if (!e.is_object()) return base::Fail(base::Error("invalid Wasm entry"));
      ModuleSource s;
      std::string data = TRY(text(e, "data"));
      s.Path = TRY(text(e, "path"));
      std::string url = TRY(text(e, "url"));
      s.Hash = TRY(text(e, "hash"));
      s.Name = TRY(text(e, "name"));
      if (!data.empty()) {
        auto bytes = base::Base64Decode(data);
        if (!bytes) return base::Fail(manifestError("\"data\" is not Base64"));
        s.Data = std::move(*bytes);
        s.Path.clear();
      } else if (s.Path.empty()) {
        if (!url.empty())
          return base::Fail(base::Error("modules are not fetched from an address: give the module's bytes or file"));
        return base::Fail(base::Error("invalid Wasm entry"));
      }
      m.Wasm.push_back(std::move(s));
    }
  }
  ManifestMemory mem;
  if (auto it = j.find("memory"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail(manifestError("\"memory\" must be an object"));
    if (it->contains("max_pages")) mem.MaxPages = TRY(number<uint32_t>(*it, "max_pages"));
    if (it->contains("max_http_response_bytes"))
      mem.MaxHttpResponseBytes = TRY(number<int64_t>(*it, "max_http_response_bytes"));
    if (it->contains("max_var_bytes")) mem.MaxVarBytes = TRY(number<int64_t>(*it, "max_var_bytes"));
  }
  m.Memory = mem;
  m.Config = TRY(table(j, "config"));
  if (auto it = j.find("allowed_hosts"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail(manifestError("\"allowed_hosts\" must be a list"));
    for (const json::Json& h : *it) {
      if (!h.is_string()) return base::Fail(manifestError("\"allowed_hosts\" must hold texts"));
      m.AllowedHosts.push_back(h.get<std::string>());
    }
  }
  m.AllowedPaths = TRY(table(j, "allowed_paths"));
  if (j.contains("timeout_ms") && !j["timeout_ms"].is_null()) m.TimeoutMs = TRY(number<uint64_t>(j, "timeout_ms"));
  return m;
}

}  // namespace tavmo::wasmkernel
