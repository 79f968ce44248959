// Interface bundles (uibundle.h): the media types, indexing and checking
// an archive, loading an installed bundle and reading one file of it.
#include "apps/runtime/uibundle.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/strings.h"
#include "base/url.h"
#include "base/utf8.h"
#include "content/appmanifest/extras.h"
#include "content/appmanifest/permissions.h"
#include "content/zipstream/zipread.h"
#include "lib/crypto/hash.h"

namespace tavmo::runtime {

namespace {

constexpr int64_t kUIMiB = int64_t{1} << 20;

const std::unordered_map<std::string, std::string>& uiTypes() {
  static const auto* table = new std::unordered_map<std::string, std::string>{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".cjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/plain; charset=utf-8"},
      {".properties", "text/plain; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".xml", "application/xml"},
      {".xsl", "application/xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".cur", "image/x-icon"},
      {".bmp", "image/bmp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".eot", "application/vnd.ms-fontobject"},
      {".mp3", "audio/mpeg"},
      {".ogg", "audio/ogg"},
      {".oga", "audio/ogg"},
      {".wav", "audio/wav"},
      {".flac", "audio/flac"},
      {".m4a", "audio/mp4"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".ogv", "video/ogg"},
      {".glb", "model/gltf-binary"},
      {".gltf", "model/gltf+json"},
      {".bin", "application/octet-stream"},
      {".pdf", "application/pdf"},
  };
  return *table;
}

// The lower-cased extension of the last segment with its dot; empty for
// none.
std::string extOf(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  return base::ToLower(last.substr(dot));
}

// A name in a message: at most n bytes, then "…".
std::string cut(std::string_view s, size_t n = 120) { return base::ClipText(s, n); }

// Discards what it is given.
class discard final : public base::Writer {
 public:
  base::Status Write(std::string_view) override { return base::Ok(); }
};

}  // namespace

std::optional<std::string> UITypeOf(std::string_view name) {
  std::string ext = extOf(name);
  if (ext.empty()) {
    // No dot at all in the last segment: plain text (README).
    size_t slash = name.rfind('/');
    std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    if (last.find('.') == std::string_view::npos) return std::string("text/plain; charset=utf-8");
    return std::nullopt;
  }
  auto it = uiTypes().find(ext);
  if (it == uiTypes().end()) return std::nullopt;
  return it->second;
}

bool IsUIHTML(std::string_view name) {
  std::string ext = extOf(name);
  return ext == ".html" || ext == ".htm";
}

std::string MirrorType(std::string_view as, std::string_view name) {
  auto t = UITypeOf(name);
  if (!t) return "application/octet-stream";
  std::string plain(base::TrimSpace(std::string_view(*t).substr(0, t->find(';'))));
  bool fits = (as == "font" && (plain.starts_with("font/") || plain == "application/vnd.ms-fontobject")) ||
              (as == "media" && (plain.starts_with("audio/") || plain.starts_with("video/"))) ||
              (as == "style" && plain == "text/css") || (as == "img" && plain.starts_with("image/"));
  return fits ? *t : "application/octet-stream";
}

std::string MirrorPath(std::string_view url) {
  auto u = base::ParseURL(url);
  if (!u) return "";
  return "ext/" + u->host + u->EscapedPath();
}

namespace {

// The checks and the index of an open archive of size bytes.
base::Result<UIIndex> indexArchive(base::Result<std::unique_ptr<zipstream::Archive>> archive, int64_t size,
                                   bool verify) {
  if (!archive) return base::Fail(base::Wrap(archive.error(), "the interface bundle is not a zip"));
  const auto& entries = (*archive)->Entries();
  if (entries.size() > static_cast<size_t>(kUIMaxEntries))
    return base::Fail(base::Errorf("the interface bundle has {} entries, at most {}", entries.size(), kUIMaxEntries));
  UIIndex idx;
  std::map<std::string, std::string, std::less<>> folded;
  for (size_t i = 0; i < entries.size(); ++i) {
    const zipstream::Entry& e = entries[i];
    if (e.IsLink()) return base::Fail("the interface bundle holds a link (" + cut(e.Name) + "); only files are served");
    const uint32_t type = e.unixType();
    if (e.IsDir() || type == 0040000 || (e.External & 0x10) != 0) continue;
    if (e.Special()) return base::Fail("the interface bundle holds " + cut(e.Name) + ", which is not a file");
    if (!appmanifest::UIPathOK(e.Name))
      return base::Fail("the interface bundle holds " + base::Quote(cut(e.Name)) +
                        ": a name must be a relative path with forward slashes, no empty, . or .. segment, no "
                        "backslash and no drive");
    if (!UITypeOf(e.Name))
      return base::Fail("the interface bundle holds " + cut(e.Name) + ": " + extOf(e.Name) +
                        " files are not served (HTML, scripts, styles, JSON, source maps, wasm, images, fonts, audio, "
                        "video, text and XML are)");
    std::string low = base::ToLower(e.Name);
    if (auto it = folded.find(low); it != folded.end())
      return base::Fail("the interface bundle holds " + cut(it->second, 80) + " and " + cut(e.Name, 80) +
                        " - names that differ only in case are one file on some systems");
    folded.emplace(low, e.Name);
    if (e.Method != 0 && e.Method != 8)
      return base::Fail(base::Errorf("the interface bundle's {} is compressed with method {}; use stored or deflate",
                                     cut(e.Name), e.Method));
    const int64_t usize = static_cast<int64_t>(e.Size);
    if (e.Size > static_cast<uint64_t>(kUIMaxFileBytes))
      return base::Fail(base::Errorf("the interface bundle's {} is over {} MiB", cut(e.Name), kUIMaxFileBytes / kUIMiB));
    if (IsUIHTML(e.Name) && usize > kUIMaxHTMLBytes)
      return base::Fail(base::Errorf("the interface bundle's {} is over {} MiB - an HTML page that large is not an interface",
                                     cut(e.Name), kUIMaxHTMLBytes / kUIMiB));
    idx.Unpacked += usize;
    if (idx.Unpacked > kUIMaxUnpackedBytes)
      return base::Fail(base::Errorf("the interface bundle unpacks to more than {} MiB", kUIMaxUnpackedBytes / kUIMiB));
    auto off = (*archive)->DataOffset(i);
    if (!off) return base::Fail(base::Wrap(off.error(), "the interface bundle's " + cut(e.Name)));
    if (verify) {
      auto r = (*archive)->Open(i);
      if (!r) return base::Fail(base::Wrap(r.error(), "the interface bundle's " + cut(e.Name)));
      discard sink;
      // The reader stops at the declared size and checks size and CRC.
      auto n = base::Copy(base::Background(), sink, **r);
      if (!n || *n != usize)
        return base::Fail("the interface bundle's " + cut(e.Name) + " does not read back as its header says (a damaged zip)");
    }
    idx.Files[e.Name] = UIEntry{e.Method, static_cast<int64_t>(*off), static_cast<int64_t>(e.Compressed), usize, e.CRC};
  }
  if (idx.Files.empty()) return base::Fail("the interface bundle is empty");
  idx.Bytes = size;
  return idx;
}

}  // namespace

base::Result<UIIndex> IndexUIZip(const std::string& path, bool verify) {
  std::error_code ec;
  auto size = static_cast<int64_t>(std::filesystem::file_size(path, ec));
  return indexArchive(zipstream::Archive::Open(path), ec ? 0 : size, verify);
}

base::Result<UIIndex> IndexUIZipBytes(std::string_view bytes, bool verify) {
  // The archive reader reads from a descriptor: an anonymous file in
  // memory holds the bytes.
  base::OwnedFd fd(::memfd_create("ui.zip", MFD_CLOEXEC));
  if (!fd.ok()) return base::Fail(base::ErrnoError("memfd_create", "ui.zip", errno));
  TRY(base::WriteAllAt(fd.get(), bytes, 0, "ui.zip"));
  return indexArchive(zipstream::Archive::FromFD(fd.release(), "ui.zip"), static_cast<int64_t>(bytes.size()), verify);
}

base::Result<std::pair<std::unique_ptr<base::ReadCloser>, int64_t>> UIBundle::Open(std::string_view name) const {
  auto it = Idx.Files.find(name);
  if (it == Idx.Files.end()) return base::Fail(base::Error(kErrUINotExist));
  const UIEntry& u = it->second;
  zipstream::Entry e;
  e.Name = it->first;
  e.Method = u.Method;
  e.Compressed = static_cast<uint64_t>(u.CSize);
  e.Size = static_cast<uint64_t>(u.USize);
  e.CRC = u.CRC;
  auto r = TRY(zipstream::Archive::OpenAt(Zip, static_cast<uint64_t>(u.Off), e));
  return std::make_pair(std::move(r), u.USize);
}

StagedUI PinnedUI(const appmanifest::Manifest& m) {
  StagedUI s;
  s.Pinned = true;
  if (m.UI) s.Idx.Sum = base::ToLower(base::TrimSpace(m.UI->Bundle.SHA256));
  return s;
}

base::Status WritePrivateFile(const std::string& path, std::string_view bytes) {
  auto f = TRY(base::File::Open(path, base::File::kWrite | base::File::kCreate | base::File::kTruncate, 0600));
  TRY(f->Write(bytes));
  TRY(f->Close());
  if (::chmod(path.c_str(), 0600) != 0) return base::Fail(base::ErrnoError("chmod", path, errno));
  return {};
}

base::Status WriteUI(const std::string& folder, const StagedUI* staged) {
  namespace fs = std::filesystem;
  if (staged == nullptr) return {};
  if (auto st = WritePrivateFile((fs::path(folder) / "ui.zip").string(), staged->Zip); !st)
    return base::Fail(base::Wrap(st.error(), "app-plugins: write interface bundle"));
  if (staged->Mirrors.empty()) return {};
  const fs::path ext = fs::path(folder) / "ui-ext";
  std::error_code ec;
  fs::create_directories(ext, ec);
  if (ec) return base::Fail(base::Errorf("app-plugins: mirrored files: mkdir {}: {}", ext.string(), ec.message()));
  if (::chmod(ext.c_str(), 0700) != 0)
    return base::Fail(base::Wrap(base::ErrnoError("chmod", ext.string(), errno), "app-plugins: mirrored files"));
  for (const StagedMirror& m : staged->Mirrors) {
    if (auto st = WritePrivateFile((ext / crypto::Sha256Hex(m.Bytes)).string(), m.Bytes); !st)
      return base::Fail(base::Wrap(st.error(), "app-plugins: write mirrored file"));
  }
  return {};
}

base::Result<UIBundlePtr> LoadUIBundle(const std::string& folder, std::string_view app, std::string_view sum,
                                       const appmanifest::Manifest* manifest) {
  namespace fs = std::filesystem;
  const std::string zip = (fs::path(folder) / "ui.zip").string();
  auto f = base::File::Open(zip);
  if (!f) return base::Fail(base::Wrap(f.error(), "interface bundle"));
  crypto::Hasher h = crypto::Hasher::Sha256();
  auto hashed = base::Copy(base::Background(), h, **f);
  if (!hashed) return base::Fail(base::Wrap(hashed.error(), "interface bundle"));
  std::string digest = base::HexEncode(h.Sum());
  std::string recorded = base::ToLower(base::TrimSpace(sum));
  if (digest != recorded)
    return base::Fail(fmt::format("interface bundle sha256 {}… does not match the installed {}…", digest.substr(0, 12),
                                  recorded.substr(0, 12)));
  auto idx = TRY(IndexUIZip(zip, false));
  auto b = std::make_shared<UIBundle>();
  b->App = std::string(app);
  b->Sum = recorded;
  b->Short = recorded.substr(0, 16);
  b->Zip = zip;
  b->Idx = std::move(idx);
  b->Idx.Sum = recorded;
  if (manifest != nullptr && manifest->UI) {
    for (const pluginwire::UIExternal& x : manifest->UI->External) {
      if (x.SHA256.empty()) continue;
      std::string file = (fs::path(folder) / "ui-ext" / base::ToLower(x.SHA256)).string();
      struct stat st {};
      if (::stat(file.c_str(), &st) != 0)
        return base::Fail(base::Wrap(base::ErrnoError("stat", file, errno), "mirrored file " + x.URL + " is missing"));
      b->Mirrors[MirrorPath(x.URL)] = UIMirror{file, x.As, static_cast<int64_t>(st.st_size)};
    }
    for (const auto& [kind, _] : manifest->UI->Extras)
      if (appmanifest::ExtraKindNamed(kind) != nullptr) b->ExtraKinds.push_back(kind);
  }
  return UIBundlePtr(std::move(b));
}

}  // namespace tavmo::runtime
