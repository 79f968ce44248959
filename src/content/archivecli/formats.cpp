// Format names, passwords, the member-path rule and the JSON forms.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/time.h"
#include "content/archivecli/archivecli.h"

namespace tavmo::archivecli {

base::Error Wrapped(const base::Sentinel& s, std::string_view detail) {
  return base::Error(fmt::format("{}: {}", s.message(), detail)).WithSentinel(s);
}

bool ValidDictionarySizeMiB(int mib) {
  for (int v : {1, 2, 4, 8, 16, 32, 64, 128, 256}) {
    if (mib == v) return true;
  }
  return false;
}

std::string CanonicalFormat(std::string_view value) {
  std::string v = base::ToLower(base::TrimSpace(value));
  if (v.starts_with(".")) v.erase(0, 1);
  if (v == "7z" || v == "zip" || v == "tar" || v == "rar" || v == "xz") return v;
  if (v == "gz" || v == "gzip") return "gz";
  if (v == "bz2" || v == "bzip2") return "bz2";
  if (v == "tar.gz" || v == "tgz") return "tar.gz";
  if (v == "tar.bz2" || v == "tbz2") return "tar.bz2";
  if (v == "tar.xz" || v == "txz") return "tar.xz";
  return "";
}

bool IsCreateFormat(std::string_view f) {
  return f == "zip" || f == "7z" || f == "tar" || f == "tar.gz" || f == "tar.bz2" || f == "tar.xz";
}

std::vector<std::string> CanonicalFormats(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& v : values) {
    std::string c = CanonicalFormat(v);
    if (!IsCreateFormat(c) || !seen.insert(c).second) continue;
    out.push_back(c);
  }
  return out;
}

std::string FormatFromPath(std::string_view name) {
  std::string n = base::ToLower(base::TrimSpace(name));
  for (std::string_view suffix : {".tar.gz", ".tar.bz2", ".tar.xz", ".tgz", ".tbz2", ".txz"}) {
    if (n.ends_with(suffix)) return CanonicalFormat(suffix);
  }
  size_t slash = n.rfind('/');
  std::string_view last = slash == std::string::npos ? std::string_view(n) : std::string_view(n).substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  return CanonicalFormat(last.substr(dot));
}

base::Status CheckPassword(std::string_view password, std::string_view format) {
  if (password.empty()) return base::Ok();
  if (password.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return base::Fail(ErrPasswordCharset);
  }
  if (format == "zip") {
    if (!base::ValidUTF8(password)) return base::Fail(ErrPasswordCharset);
    for (unsigned char c : password) {
      if (c < 32 || c > 126) return base::Fail(ErrPasswordCharset);
    }
  }
  return base::Ok();
}

bool parseBool(std::string_view value, bool fallback) {
  std::string v = base::ToLower(base::TrimSpace(value));
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  return fallback;
}

base::Result<std::string> CleanMemberPath(std::string_view name) {
  if (name.empty()) return base::Fail("empty entry name");
  std::string p = base::ReplaceAll(name, "\\", "/");
  if (p.starts_with("./")) p.erase(0, 2);
  size_t lead = p.find_first_not_of('/');
  p.erase(0, lead == std::string::npos ? p.size() : lead);
  if (p.empty()) return base::Fail("empty after sanitize");
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (p.size() >= 2 && p[1] == ':' && letter(p[0])) {
    return base::Fail(base::Errorf("absolute path: {}", base::Quote(name)));
  }
  for (const auto& seg : base::Split(p, "/")) {
    if (seg == "..") return base::Fail(base::Errorf("parent traversal: {}", base::Quote(name)));
  }
  std::string c = base::CleanPath("/" + p);
  if (!c.empty() && c[0] == '/') c.erase(0, 1);
  if (c.empty() || c == ".." || c.starts_with("../")) {
    return base::Fail(base::Errorf("clean rejected: {}", base::Quote(name)));
  }
  return c;
}

std::string singleStreamName(std::string_view streamName, std::string_view fileName) {
  if (!streamName.empty()) {
    auto c = CleanMemberPath(streamName);
    if (c && c->find('/') == std::string::npos) return *c;
  }
  std::string f = base::ReplaceAll(fileName, "\\", "/");
  size_t slash = f.rfind('/');
  std::string base = slash == std::string::npos ? f : f.substr(slash + 1);
  std::string lower = base::ToLower(base);
  for (std::string_view suffix : {".gz", ".gzip", ".bz2", ".bzip2", ".xz"}) {
    if (lower.ends_with(suffix) && base.size() > suffix.size()) return base.substr(0, base.size() - suffix.size());
  }
  return base + ".out";
}

void to_json(nlohmann::json& j, const Policy& p) {
  j = nlohmann::json{{"enabled", p.Enabled},
                     {"default_format", p.DefaultFormat},
                     {"allowed_formats", p.AllowedFormats},
                     {"max_entries", p.MaxEntries},
                     {"max_expanded_bytes", p.MaxExpandedBytes},
                     {"timeout_seconds", p.TimeoutSeconds}};
}

void to_json(nlohmann::json& j, const ProviderStatus& p) {
  j = nlohmann::json{{"name", p.Name}, {"available", p.Available}};
  if (!p.Version.empty()) j["version"] = p.Version;
  j["create_formats"] = p.CreateFormats;
  j["extract_formats"] = p.ExtractFormats;
  j["encrypted"] = p.Encrypted;
  if (!p.Error.empty()) j["error"] = p.Error;
  if (!p.RequiredVersion.empty()) j["required_version"] = p.RequiredVersion;
}

void to_json(nlohmann::json& j, const Entry& e) {
  j = nlohmann::json{
      {"name", e.Name}, {"size", e.Size}, {"mtime", base::FormatRFC3339(e.Mtime)}, {"is_dir", e.IsDir}};
  if (e.Encrypted) j["encrypted"] = true;
  if (e.IsLink) j["is_link"] = true;
  if (e.Special) j["special"] = true;
}

}  // namespace tavmo::archivecli
