#include "catalogue/nodefilter/nodefilter.h"

#include <charconv>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace tavmo::nodefilter {

namespace {

const std::map<std::string, std::string, std::less<>>& filterExtKinds() {
  static const auto* table = [] {
    auto* m = new std::map<std::string, std::string, std::less<>>();
    auto add = [&](const char* kind, std::initializer_list<const char*> exts) {
      for (const char* e : exts) (*m)[e] = kind;
    };
    add("image", {"jpg", "jpeg", "png", "webp", "gif", "bmp", "avif", "heic", "heif", "svg", "ico", "tiff", "tif"});
    add("video", {"mp4", "webm", "mov", "mkv", "avi", "ogv", "m4v"});
    add("audio", {"mp3", "wav", "flac", "ogg", "m4a", "aac", "opus"});
    add("pdf", {"pdf"});
    add("document", {"doc", "docx", "docm", "odt", "rtf"});
    add("spreadsheet", {"xls", "xlsx", "xlsm", "xlsb", "ods", "csv", "tsv"});
    add("presentation", {"ppt", "pptx", "pptm", "ppsx", "odp"});
    add("archive", {"zip",  "tar",  "gz",   "bz2", "7z",  "rar",   "xz",   "zst",        "jar",  "war",
                    "ear",  "aar",  "apk",  "aab", "apks", "xapk", "ipa",  "whl",        "egg",  "vsix",
                    "nupkg", "snupkg", "xpi", "crx", "appx", "appxbundle", "msix", "msixbundle", "deb", "rpm",
                    "snap", "gem",  "crate"});
    add("code", {"js",  "ts",  "jsx", "tsx",  "mjs",  "cjs",  "vue", "py",   "go",  "rs",   "php", "rb",
                 "java", "kt", "swift", "c",  "cpp",  "h",    "hpp", "cs",   "css", "scss", "less", "html",
                 "htm", "json", "yml", "yaml", "xml", "sh",   "bash", "ps1", "sql", "toml"});
    add("text", {"txt", "md", "markdown", "log", "ini", "conf", "cfg", "env"});
    return m;
  }();
  return *table;
}

const std::vector<std::pair<std::string, std::string>>& filterMimeKinds() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"image/", "image"},
      {"video/", "video"},
      {"audio/", "audio"},
      {"application/pdf", "pdf"},
      {"application/msword", "document"},
      {"application/vnd.openxmlformats-officedocument.wordprocessing", "document"},
      {"text/csv", "spreadsheet"},
      {"application/vnd.ms-excel", "spreadsheet"},
      {"application/vnd.openxmlformats-officedocument.spreadsheet", "spreadsheet"},
      {"application/vnd.ms-powerpoint", "presentation"},
      {"application/vnd.openxmlformats-officedocument.presentation", "presentation"},
      {"application/zip", "archive"},
      {"application/x-tar", "archive"},
      {"application/gzip", "archive"},
      {"application/x-7z", "archive"},
      {"text/", "text"},
  };
  return table;
}

const std::set<std::string, std::less<>>& filterTypes() {
  static const std::set<std::string, std::less<>> types = {
      "",     "any",   "dir",   "folder", "file",     "pdf",         "code",        "text",
      "audio", "image", "video", "other", "archive", "document", "spreadsheet", "presentation"};
  return types;
}

bool filterContains(std::string_view folder, std::string_view path) {
  if (folder.empty()) return true;
  if (path == folder) return true;
  return path.size() > folder.size() && path.substr(0, folder.size()) == folder && path[folder.size()] == '/';
}

std::optional<int64_t> filterInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

base::Result<std::optional<base::Time>> filterTime(std::string_view s) {
  if (s.empty()) return std::optional<base::Time>();
  if (auto ms = filterInt(s)) return std::optional<base::Time>(base::FromUnixMillis(*ms));
  if (auto t = base::ParseRFC3339(s)) return std::optional<base::Time>(*t);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0;
  char tail = 0;
  if (s.size() == 16 && std::sscanf(std::string(s).c_str(), "%4d-%2d-%2dT%2d:%2d%c", &y, &mo, &d, &h, &mi, &tail) == 5)
    return std::optional<base::Time>(base::FromCivil({y, mo, d, h, mi, 0, 0}));
  if (s.size() == 10 && std::sscanf(std::string(s).c_str(), "%4d-%2d-%2d%c", &y, &mo, &d, &tail) == 3)
    return std::optional<base::Time>(base::FromCivil({y, mo, d, 0, 0, 0, 0}));
  return base::Fail(base::Error("bad time"));
}

// (storage, folder) of an "under" value.
std::pair<std::string, std::string> filterFolder(std::string_view v) {
  std::string storage;
  std::string_view inner = v;
  if (auto cut = v.find("://"); cut != std::string_view::npos) {
    storage = std::string(v.substr(0, cut));
    inner = v.substr(cut + 3);
  }
  std::string p = base::ReplaceAll(inner, "\\", "/");
  return {storage, std::string(base::Trim(p, "/"))};
}

}  // namespace

base::Error BadField(std::string field) {
  badField b{std::move(field)};
  return base::Error(b.Error()).WithSentinel(kErrBadFilter).WithPayload(b);
}

std::string KindOf(std::string_view name, std::string_view mime, bool is_dir) {
  if (is_dir) return "folder";
  std::string_view base = name;
  if (auto slash = base.rfind('/'); slash != std::string_view::npos) base = base.substr(slash + 1);
  if (auto dot = base.rfind('.'); dot != std::string_view::npos) {
    std::string ext = base::ToLower(base.substr(dot + 1));
    const auto& t = filterExtKinds();
    if (auto it = t.find(ext); it != t.end()) return it->second;
  }
  std::string m = base::ToLower(base::TrimSpace(mime));
  for (const auto& [prefix, kind] : filterMimeKinds())
    if (m.starts_with(prefix)) return kind;
  return "other";
}

bool Criteria::Active() const {
  return !(Type.empty() || Type == "any") || !Mime.empty() || ModifiedAfter || ModifiedBefore || MinSize ||
         MaxSize || !Under.empty() || !NotUnder.empty() || !UnderStorage.empty() || !NotUnderStorage.empty() ||
         !Owner.empty() || (Hidden && !*Hidden);
}

bool Criteria::AcceptIn(const model::Node* node, int64_t viewer, std::string_view storage_name) const {
  if (node == nullptr) return false;
  bool dir = node->Type == model::NodeTypeDir;
  std::string kind = KindOf(node->Name, node->Mime, dir);
  if (!(Type.empty() || Type == "any")) {
    if (Type == "dir") {
      if (kind != "folder") return false;
    } else if (Type == "file") {
      if (kind == "folder") return false;
    } else if (Type == "document") {
      if (kind != "document" && kind != "text") return false;
    } else if (kind != Type) {
      return false;
    }
  }
  if (!Mime.empty()) {
    if (dir || !base::ToLower(node->Mime).starts_with(Mime)) return false;
  }
  if (ModifiedAfter || ModifiedBefore) {
    base::Time t = node->BackendMtime && !base::IsZero(*node->BackendMtime) ? *node->BackendMtime : node->CreatedAt;
    if (base::IsZero(t)) return false;
    if (ModifiedAfter && t < *ModifiedAfter) return false;
    if (ModifiedBefore && t > *ModifiedBefore) return false;
  }
  if (MinSize || MaxSize) {
    if (dir) return false;
    if (MinSize && node->Size < *MinSize) return false;
    if (MaxSize && node->Size > *MaxSize) return false;
  }
  std::string path(base::Trim(node->Path, "/"));
  if (!Under.empty() || !UnderStorage.empty()) {
    if (!UnderStorage.empty() && !storage_name.empty() && UnderStorage != storage_name) return false;
    if (!filterContains(Under, path)) return false;
  }
  if (!NotUnder.empty() || !NotUnderStorage.empty()) {
    bool same = NotUnderStorage.empty() || storage_name.empty() || NotUnderStorage == storage_name;
    if (same && filterContains(NotUnder, path)) return false;
  }
  if (Owner == "me") {
    if (viewer <= 0 || !node->OwnerID || *node->OwnerID != viewer) return false;
  } else if (Owner == "system") {
    if (node->OwnerID && *node->OwnerID > 0) return false;
  } else if (!Owner.empty()) {
    auto id = filterInt(Owner);
    if (!node->OwnerID || !id || *node->OwnerID != *id) return false;
  }
  if (Hidden && !*Hidden && node->Name.starts_with(".")) return false;
  return true;
}

Values FromMap(const nlohmann::json& obj) {
  return [obj](std::string_view key) -> std::string {
    if (!obj.is_object()) return {};
    auto it = obj.find(std::string(key));
    if (it == obj.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
    if (it->is_number_integer()) return it->dump();
    if (it->is_number_float()) {
      double d = it->get<double>();
      char buf[64];
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      std::string s(buf, ec == std::errc() ? p : buf);
      if (s.find('.') != std::string::npos) {
        while (!s.empty() && s.back() == '0') s.pop_back();
        if (!s.empty() && s.back() == '.') s.pop_back();
      }
      return s;
    }
    return {};
  };
}

base::Result<Criteria> Parse(const Values& get) {
  Criteria c;
  auto val = [&](std::string_view k) { return std::string(base::TrimSpace(get(k))); };
  std::string type = base::ToLower(val("type"));
  if (!filterTypes().contains(type)) return base::Fail(BadField("type"));
  c.Type = type == "folder" ? "dir" : type;
  c.Mime = base::ToLower(val("mime"));
  for (const char* key : {"modified_after", "modified_before"}) {
    auto t = filterTime(val(key));
    if (!t) return base::Fail(BadField(key));
    (std::string_view(key) == "modified_after" ? c.ModifiedAfter : c.ModifiedBefore) = *t;
  }
  for (const char* key : {"min_size", "max_size"}) {
    std::string v = val(key);
    if (v.empty()) continue;
    auto n = filterInt(v);
    if (!n || *n < 0) return base::Fail(BadField(key));
    (std::string_view(key) == "min_size" ? c.MinSize : c.MaxSize) = *n;
  }
  std::tie(c.UnderStorage, c.Under) = filterFolder(val("under"));
  std::tie(c.NotUnderStorage, c.NotUnder) = filterFolder(val("not_under"));
  std::string owner = base::ToLower(val("owner"));
  if (!owner.empty() && owner != "me" && owner != "system") {
    auto id = filterInt(owner);
    if (!id || *id <= 0) return base::Fail(BadField("owner"));
  }
  c.Owner = owner;
  std::string hidden = base::ToLower(val("hidden"));
  if (hidden == "1" || hidden == "true" || hidden == "yes") {
    c.Hidden = true;
  } else if (hidden == "0" || hidden == "no" || hidden == "false") {
    c.Hidden = false;
  } else if (!hidden.empty()) {
    return base::Fail(BadField("hidden"));
  }
  return c;
}

}  // namespace tavmo::nodefilter
