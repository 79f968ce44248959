// The archive settings endpoints of the platform operator: read, change
// and test end to end through 7-Zip.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/defer.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "lib/crypto/random.h"
#include "lib/http/answers.h"
#include "httpapi/handlers/archive/archives.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/tenant_gates.h"

namespace tavmo::handlers::archive {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOperatorOnly = "archive settings apply to the whole instance and are managed by the platform operator";
constexpr std::string_view kProbeText = "tavmo archive provider probe\n";
constexpr std::string_view kProbePassword = "probe-pass-word-tavm";  // 20 characters

}  // namespace

nlohmann::json ArchiveAdmin::snapshot(const http::Request& r) const {
  nlohmann::json j = Service->Policy(r.Context());
  j["providers"] = Service->Providers(r.Context());
  return j;
}

void ArchiveAdmin::Get(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kOperatorOnly)) return;
  kit::WriteJSON(w, 200, snapshot(r));
}

void ArchiveAdmin::Patch(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kOperatorOnly)) return;
  auto body = http::ReadBody(r, 64 << 10);
  nlohmann::json j = body ? nlohmann::json::parse(*body, nullptr, false) : nlohmann::json();
  auto present = [&](const char* k) { return j.is_object() && j.contains(k) && !j[k].is_null(); };
  bool shaped = j.is_object();
  if (shaped && present("enabled")) shaped = j["enabled"].is_boolean();
  if (shaped && present("default_format")) shaped = j["default_format"].is_string();
  if (shaped && present("allowed_formats")) {
    shaped = j["allowed_formats"].is_array();
    for (const auto& f : shaped ? j["allowed_formats"] : nlohmann::json::array()) shaped = shaped && f.is_string();
  }
  for (const char* k : {"max_entries", "max_expanded_bytes", "timeout_seconds"}) {
    if (shaped && present(k)) shaped = j[k].is_number_integer();
  }
  if (!shaped) {
    kit::WriteBadJSON(w, r);
    return;
  }
  if (kit::RefuseUnchanged(w, j,
                           {"enabled", "default_format", "allowed_formats", "max_entries", "max_expanded_bytes",
                            "timeout_seconds"})) {
    return;
  }
  const base::Context& ctx = r.Context();
  archivecli::Policy cur = Service->Policy(ctx);
  std::vector<std::string> allowed = cur.AllowedFormats;
  if (present("allowed_formats")) {
    allowed = archivecli::CanonicalFormats(j["allowed_formats"].get<std::vector<std::string>>());
    if (allowed.empty()) {
      kit::WriteErrorText(w, 400, "allowed_formats must contain a supported creation format");
      return;
    }
  }
  std::string def = present("default_format") ? archivecli::CanonicalFormat(j["default_format"].get<std::string>())
                                              : cur.DefaultFormat;
  if (!archivecli::IsCreateFormat(def)) {
    kit::WriteErrorText(w, 400, "default_format is not a supported creation format");
    return;
  }
  if (std::find(allowed.begin(), allowed.end(), def) == allowed.end()) {
    kit::WriteErrorText(w, 400, "default_format must be included in allowed_formats");
    return;
  }
  struct bound {
    const char* key;
    int64_t lo, hi;
    const char* text;
  } bounds[] = {{"max_entries", 1, 1000000, "max_entries must be between 1 and 1000000"},
                {"max_expanded_bytes", 1048576, 109951162777600, "max_expanded_bytes must be between 1 MiB and 100 TiB"},
                {"timeout_seconds", 10, 86400, "timeout_seconds must be between 10 and 86400"}};
  for (const auto& b : bounds) {
    if (!present(b.key)) continue;
    int64_t v = j[b.key].get<int64_t>();
    if (v < b.lo || v > b.hi) {
      kit::WriteErrorText(w, 400, b.text);
      return;
    }
  }
  std::vector<std::pair<std::string, std::string>> writes;
  if (present("enabled")) writes.emplace_back("archive.enabled", j["enabled"].get<bool>() ? "true" : "false");
  if (present("default_format")) writes.emplace_back("archive.default_format", def);
  if (present("allowed_formats")) writes.emplace_back("archive.allowed_formats", base::Join(allowed, ","));
  for (const auto& b : bounds) {
    if (present(b.key)) writes.emplace_back(std::string("archive.") + b.key, std::to_string(j[b.key].get<int64_t>()));
  }
  for (const auto& [k, v] : writes) {
    if (auto st = Store->UpsertSetting(ctx, k, v); !st) {
      kit::WriteErrorText(w, 500, st.error().message());
      return;
    }
  }
  kit::WriteJSON(w, 200, snapshot(r));
}

void ArchiveAdmin::Test(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kOperatorOnly)) return;
  const base::Context& ctx = r.Context();
  auto mk = [&]() -> base::Result<std::string> {
    std::string name = (fs::path(Service->WorkDir()) /
                        ("tavmo-archive-test-" + base::HexEncode(TRY(crypto::RandomBytes(8)))))
                           .string();
    if (::mkdir(name.c_str(), 0700) != 0) return base::Fail(base::Errorf("mkdir {}: {}", name, std::strerror(errno)));
    return name;
  };
  auto tmp = mk();
  if (!tmp) {
    std::error_code ec;
    fs::create_directories(Service->WorkDir(), ec);
    if (!ec) fs::permissions(Service->WorkDir(), fs::perms::owner_all, ec);
    if (ec) {
      kit::WriteErrorText(w, 500, tmp.error().message());
      return;
    }
    tmp = mk();
    if (!tmp) {
      kit::WriteErrorText(w, 500, tmp.error().message());
      return;
    }
  }
  base::Defer rm{[p = std::string(*tmp)] {
    std::error_code ec;
    fs::remove_all(p, ec);
  }};
  fs::path dir(*tmp);
  if (::mkdir((dir / "source").c_str(), 0700) != 0) {
    kit::WriteErrorText(w, 500, base::Errorf("mkdir source: {}", std::strerror(errno)).message());
    return;
  }
  {
    std::ofstream f(dir / "source" / "probe.txt", std::ios::binary);
    f << kProbeText;
    if (!f) {
      kit::WriteErrorText(w, 500, "write probe.txt failed");
      return;
    }
  }
  fs::permissions(dir / "source" / "probe.txt", fs::perms::owner_read | fs::perms::owner_write);
  archivecli::CreateOptions opt;
  opt.Format = "7z";
  opt.Password = std::string(kProbePassword);
  opt.EncryptNames = true;
  opt.Compression = 1;
  opt.Solid = true;
  opt.DictionarySizeMiB = 4;
  std::string arc = (dir / "probe.7z").string();
  if (auto st = Service->Create(ctx, (dir / "source").string(), arc, opt); !st) {
    writeArchiveProviderError(w, st.error());
    return;
  }
  auto entries = Service->ListAs(ctx, arc, arc, kProbePassword);
  if (!entries) {
    writeArchiveProviderError(w, entries.error());
    return;
  }
  if (::mkdir((dir / "out").c_str(), 0700) != 0) {
    kit::WriteErrorText(w, 500, base::Errorf("mkdir out: {}", std::strerror(errno)).message());
    return;
  }
  if (auto st = Service->ExtractAs(ctx, arc, arc, (dir / "out").string(), kProbePassword, {}); !st) {
    writeArchiveProviderError(w, st.error());
    return;
  }
  auto got = base::ReadFile((dir / "out" / "probe.txt").string());
  if (!got) {
    kit::WriteErrorText(w, 502, got.error().message());
    return;
  }
  if (*got != kProbeText) {
    kit::WriteErrorText(w, 502, "provider extracted unexpected bytes");
    return;
  }
  kit::WriteJSON(w, 200, nlohmann::json{{"ok", true}, {"entries", entries->size()}});
}

}  // namespace tavmo::handlers::archive
