// An app's browser interface: one zip archive, ui.zip, kept exactly as the
// app delivered it and never unpacked. Its index records where each
// file's data lies; a read seeks there and decompresses on the fly. The
// rules an archive must meet (files only, served kinds, no names that
// clash by case, stored or deflate, size limits) are checked when it is
// indexed; the digest the catalogue recorded is checked every time an
// installed bundle is loaded.
//
// A loaded bundle is never changed and may be read by any number of
// requests at once: each reader opens the archive for itself.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "content/appmanifest/manifest.h"
#include "kit/pluginwire/manifest.h"

namespace tavmo::runtime {

// A bundle has no file of that name.
inline const base::Sentinel kErrUINotExist{"file does not exist"};

inline constexpr int64_t kUIMaxEntries = 20000;
inline constexpr int64_t kUIMaxFileBytes = int64_t{64} << 20;
inline constexpr int64_t kUIMaxHTMLBytes = int64_t{8} << 20;
inline constexpr int64_t kUIMaxUnpackedBytes = int64_t{512} << 20;

// The media type of a bundle path ("text/plain; charset=utf-8" for a name
// without extension), or none for a kind that is not served.
std::optional<std::string> UITypeOf(std::string_view name);
bool IsUIHTML(std::string_view name);
// The type a mirrored file is served as: its table type when it fits the
// declared kind (style, font, img, media), else application/octet-stream.
std::string MirrorType(std::string_view as, std::string_view name);
// Where a mirrored address is served inside the bundle: "ext/" + host
// (with its port when written) + the escaped path.
std::string MirrorPath(std::string_view url);

struct UIEntry {
  uint16_t Method = 0;
  int64_t Off = 0;  // the data's offset in the archive
  int64_t CSize = 0;
  int64_t USize = 0;
  uint32_t CRC = 0;
};

struct UIIndex {
  std::string Sum;  // lower-case hex SHA-256 of the archive
  int64_t Bytes = 0;
  int64_t Unpacked = 0;
  std::map<std::string, UIEntry, std::less<>> Files;
  size_t Count() const { return Files.size(); }
};

// Checks the archive at path and indexes its files (Sum left empty); with
// verify every file is read through once. The errors are sentences for
// the administrator.
base::Result<UIIndex> IndexUIZip(const std::string& path, bool verify);
// The same for an archive held in memory.
base::Result<UIIndex> IndexUIZipBytes(std::string_view bytes, bool verify);

struct UIMirror {
  std::string File;
  std::string As;
  int64_t Size = 0;
};

class UIBundle {
 public:
  std::string App;
  std::string Sum;
  std::string Short;  // the first 16 digits of Sum
  std::string Zip;    // the path of ui.zip
  UIIndex Idx;
  std::map<std::string, UIMirror, std::less<>> Mirrors;
  // The kinds of added files (extras) the manifest lets the interface
  // read, sorted.
  std::vector<std::string> ExtraKinds;

  // A reader of the file (closed by the caller) and its size; a "does
  // not exist" error for a name the bundle lacks.
  base::Result<std::pair<std::unique_ptr<base::ReadCloser>, int64_t>> Open(std::string_view name) const;
};
using UIBundlePtr = std::shared_ptr<const UIBundle>;

// One mirrored external file fetched for an install.
struct StagedMirror {
  pluginwire::UIExternal Ext;
  std::string Bytes;
};
// A bundle being installed; a pinned one (a review that fetched nothing)
// has only its index's Sum, from the manifest's pin.
struct StagedUI {
  std::string Zip;
  UIIndex Idx;
  std::vector<StagedMirror> Mirrors;
  bool Pinned = false;
};
// Writes bytes as a private file (0600), replacing what was there.
base::Status WritePrivateFile(const std::string& path, std::string_view bytes);
// The stage of a review without the archive.
StagedUI PinnedUI(const appmanifest::Manifest& m);
// Writes the staged archive as ui.zip (0600) and its mirrored files into
// ui-ext (0700) under their digests (0600); nothing for none.
base::Status WriteUI(const std::string& folder, const StagedUI* staged);

// The installed bundle of the app folder, held to the recorded digest,
// indexed, with the stored copies of its mirrored files.
base::Result<UIBundlePtr> LoadUIBundle(const std::string& folder, std::string_view app, std::string_view sum,
                                       const appmanifest::Manifest* manifest);

}  // namespace tavmo::runtime
