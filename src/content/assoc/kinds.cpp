// The table of known kinds and their media types, and the lookups over it.
#include <algorithm>
#include <array>

#include "base/strings.h"
#include "content/assoc/assoc.h"
#include "kit/filekind/filekind.h"

namespace tavmo::assoc {

namespace {

// Sorted by kind, so a kind is found by binary search.
constexpr std::array<KnownKind, 92> kKinds = {{
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"apk", "application/vnd.android.package-archive"},
    {"arw", "image/x-sony-arw"},
    {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"bz2", "application/x-bzip2"},
    {"cr2", "image/x-canon-cr2"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"deb", "application/vnd.debian.binary-package"},
    {"dio", "application/vnd.jgraph.mxfile"},
    {"dng", "image/x-adobe-dng"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"drawio", "application/vnd.jgraph.mxfile"},
    {"epub", "application/epub+zip"},
    {"excalidraw", "application/vnd.excalidraw+json"},
    {"fig", "application/x-figma"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"glb", "model/gltf-binary"},
    {"gltf", "model/gltf+json"},
    {"gz", "application/gzip"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"ini", "text/plain"},
    {"iso", "application/x-iso9660-image"},
    {"jar", "application/java-archive"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"jxl", "image/jxl"},
    {"log", "text/plain"},
    {"m4a", "audio/mp4"},
    {"m4v", "video/mp4"},
    {"md", "text/markdown"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"nef", "image/x-nikon-nef"},
    {"nupkg", "application/zip"},
    {"obj", "model/obj"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"opus", "audio/opus"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"psd", "image/vnd.adobe.photoshop"},
    {"rar", "application/vnd.rar"},
    {"rpm", "application/x-rpm"},
    {"rtf", "application/rtf"},
    {"stl", "model/stl"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tgz", "application/gzip"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"toml", "application/toml"},
    {"tsv", "text/tab-separated-values"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"vsix", "application/zip"},
    {"wav", "audio/wav"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"whl", "application/zip"},
    {"wma", "audio/x-ms-wma"},
    {"wmv", "video/x-ms-wmv"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "application/xml"},
    {"xpi", "application/x-xpinstall"},
    {"xz", "application/x-xz"},
    {"yaml", "application/yaml"},
    {"yml", "application/yaml"},
    {"zip", "application/zip"},
    {"zst", "application/zstd"},
}};

constexpr bool kindsSorted() {
  for (size_t i = 1; i < kKinds.size(); ++i)
    if (!(kKinds[i - 1].Ext < kKinds[i].Ext)) return false;
  return true;
}
static_assert(kindsSorted(), "the kinds table must stay sorted by kind");

// Trimmed, lower-cased, cut at the first ";" and trimmed again.
std::string normalMime(std::string_view mime) {
  std::string m = base::ToLower(base::TrimSpace(mime));
  if (auto semi = m.find(';'); semi != std::string::npos) m = std::string(base::TrimSpace(m.substr(0, semi)));
  return m;
}

}  // namespace

std::span<const KnownKind> KindsTable() { return kKinds; }

std::string MimeOf(std::string_view kind) {
  std::string k = base::ToLower(kind);
  auto it = std::lower_bound(kKinds.begin(), kKinds.end(), k,
                             [](const KnownKind& e, const std::string& want) { return e.Ext < want; });
  if (it == kKinds.end() || it->Ext != k) return "";
  return std::string(it->Mime);
}

std::vector<std::string> ExtsOfMime(std::string_view pattern) {
  std::string p = normalMime(pattern);
  std::vector<std::string> out;
  if (p.empty() || p == "*/*") return out;
  bool family = p.ends_with("/*");
  std::string_view prefix = std::string_view(p).substr(0, p.size() - 1);
  for (const KnownKind& e : kKinds) {
    if (e.Mime == p || (family && e.Mime.starts_with(prefix))) out.emplace_back(e.Ext);
  }
  return out;  // the table's order is sorted
}

std::span<const std::string_view> OnlyOfficeOpenExts() { return filekind::DocumentServerChoiceKinds(); }

bool AppHandler::Matches(std::string_view kind, std::string_view mime) const {
  if (!kind.empty() && std::find(Ext.begin(), Ext.end(), kind) != Ext.end()) return true;
  std::string m = normalMime(mime);
  if (m.empty()) return false;
  for (const std::string& p : Mime) {
    if (p == m) return true;
    if (p.ends_with("/*") && m.starts_with(std::string_view(p).substr(0, p.size() - 1))) return true;
  }
  return false;
}

std::vector<std::string> KindsOf(const AppHandler& h) {
  std::set<std::string> kinds;
  for (const std::string& e : h.Ext)
    if (filekind::ValidKind(e)) kinds.insert(e);
  for (const std::string& m : h.Mime)
    for (std::string& k : ExtsOfMime(m)) kinds.insert(std::move(k));
  return {kinds.begin(), kinds.end()};
}

std::string HandledKey(std::string_view capability, std::string_view kind) {
  std::string out(capability);
  out += " .";
  out += kind;
  return out;
}

std::set<std::string> HandledKinds(std::span<const AppHandler> open, std::span<const AppHandler> thumbnail) {
  std::set<std::string> out;
  for (const AppHandler& h : open)
    for (const std::string& k : KindsOf(h)) out.insert(HandledKey(kOpen, k));
  for (const AppHandler& h : thumbnail)
    for (const std::string& k : KindsOf(h)) out.insert(HandledKey(kThumbnail, k));
  return out;
}

}  // namespace tavmo::assoc
