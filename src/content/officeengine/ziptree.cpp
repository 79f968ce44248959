#include "content/officeengine/ziptree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/strings.h"
#include "kit/regfile/regfile.h"
#include "lib/crypto/hash.h"

namespace tavmo::officeengine {

namespace {

base::Error pathFailure(std::string_view op, std::string_view path, const base::Sentinel& cause) {
  return base::Wrap(base::Error(cause), fmt::format("{} {}", op, path))
      .WithPayload(PathError{std::string(op), std::string(path)});
}

std::string lastElement(std::string_view path) {
  if (path == ".") return ".";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Whether the entry is a folder: by its name, or by the folder flag of the
// attributes of the system that made it.
bool folderEntry(const zipstream::Entry& e) {
  if (e.IsDir()) return true;
  unsigned host = e.MadeBy >> 8;
  if (host == 3 || host == 19) return e.unixType() == 0040000;  // Unix, OS X
  if (host == 0 || host == 11 || host == 14) return (e.External & 0x10) != 0;  // FAT, NTFS, VFAT
  return false;
}

// The file's last path element, backslashes read as slashes.
std::string shownName(const std::string& path) {
  std::string p = path;
  std::replace(p.begin(), p.end(), '\\', '/');
  return lastElement(p);
}

std::string prefix12(std::string_view hex) { return std::string(hex.substr(0, std::min<size_t>(hex.size(), 12))); }

}  // namespace

uint32_t treeInfo::mode() const { return dir ? (S_IFDIR | 0555) : (S_IFREG | 0444); }

base::Result<size_t> dirFile::Read(char*, size_t) { return base::Fail(pathFailure("read", info_.name, kErrIsDir)); }

base::Result<std::vector<treeInfo>> dirFile::ReadDir(int n) {
  size_t left = entries_.size() - pos_;
  if (n <= 0) {
    std::vector<treeInfo> out(entries_.begin() + static_cast<ptrdiff_t>(pos_), entries_.end());
    pos_ = entries_.size();
    return out;
  }
  if (left == 0) return base::Fail(kErrEndOfDir);
  size_t take = std::min(left, static_cast<size_t>(n));
  std::vector<treeInfo> out(entries_.begin() + static_cast<ptrdiff_t>(pos_),
                            entries_.begin() + static_cast<ptrdiff_t>(pos_ + take));
  pos_ += take;
  return out;
}

bool validTreePath(std::string_view p) {
  if (p == ".") return true;
  if (p.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t slash = p.find('/', start);
    std::string_view el = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (el.empty() || el == "." || el == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

zipTree::zipTree() { dirs["."]; }

zipTree newZipTree() { return zipTree(); }

base::Result<int> zipTree::graft(const zipstream::Archive& zip, std::string_view archiveFolder,
                                 std::string_view treeFolder) {
  std::string_view from = base::Trim(archiveFolder, "/");
  std::string_view to = base::Trim(treeFolder, "/");
  if (!to.empty() && (!validTreePath(to) || to == ".")) {
    return base::Fail(base::Errorf("office engine: the tree folder {} is not a clean relative path", base::Quote(to)));
  }
  int added = 0;
  const auto& entries = zip.Entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    const zipstream::Entry& e = entries[i];
    if (folderEntry(e)) continue;
    std::string_view rest = e.Name;
    if (!from.empty()) {
      if (rest.size() <= from.size() || rest.compare(0, from.size(), from) != 0 || rest[from.size()] != '/') continue;
      rest.remove_prefix(from.size() + 1);
    }
    if (!validTreePath(rest) || rest == "." || rest.find('\\') != std::string_view::npos ||
        rest.find('\0') != std::string_view::npos) {
      return base::Fail(base::Errorf("office engine: the package holds {}, which is not a clean relative path",
                                     base::Quote(e.Name)));
    }
    if (e.IsLink() || e.Special()) {
      return base::Fail(base::Errorf("office engine: the package holds {}, which is not a file", base::Quote(e.Name)));
    }
    std::string path = to.empty() ? std::string(rest) : std::string(to) + "/" + std::string(rest);
    files.insert_or_assign(path, entryRef{&zip, i});
    // Each level among its parent's children, up to the root.
    std::string child = path;
    while (true) {
      size_t slash = child.rfind('/');
      std::string parent = slash == std::string::npos ? "." : child.substr(0, slash);
      std::string name = slash == std::string::npos ? child : child.substr(slash + 1);
      auto [it, fresh] = dirs[parent].insert(std::move(name));
      (void)it;
      if (parent == "." || !fresh) break;
      child = parent;
    }
    ++added;
  }
  return added;
}

base::Result<std::unique_ptr<treeFile>> zipTree::Open(std::string_view path) const {
  if (!validTreePath(path)) return base::Fail(pathFailure("open", path, kErrInvalid));
  if (auto f = files.find(path); f != files.end()) {
    const zipstream::Entry& e = f->second.zip->Entries()[f->second.index];
    if (e.Size > static_cast<uint64_t>(kMaxTreeFile)) return base::Fail(pathFailure("open", path, kErrTooLarge));
    auto r = f->second.zip->Open(f->second.index);
    if (!r) return base::Fail(pathFailure("open", path, kErrBadEntry));
    base::LimitReader limited(**r, static_cast<int64_t>(e.Size) + 1);
    auto data = base::ReadAll(limited);
    (void)(*r)->Close();
    if (!data || data->size() != e.Size) return base::Fail(pathFailure("open", path, kErrBadEntry));
    treeInfo info{lastElement(path), static_cast<int64_t>(e.Size), e.Mtime, false};
    return std::unique_ptr<treeFile>(std::make_unique<memFile>(std::move(*data), std::move(info)));
  }
  auto d = dirs.find(path);
  if (d == dirs.end()) return base::Fail(pathFailure("open", path, kErrNotExist));
  std::vector<treeInfo> entries;
  entries.reserve(d->second.size());
  for (const std::string& name : d->second) {
    std::string full = path == "." ? name : std::string(path) + "/" + name;
    if (auto f = files.find(full); f != files.end()) {
      const zipstream::Entry& e = f->second.zip->Entries()[f->second.index];
      entries.push_back(treeInfo{name, static_cast<int64_t>(e.Size), e.Mtime, false});
    } else {
      entries.push_back(treeInfo{name, 0, base::Time{}, true});
    }
  }
  return std::unique_ptr<treeFile>(
      std::make_unique<dirFile>(treeInfo{lastElement(path), 0, base::Time{}, true}, std::move(entries)));
}

base::Result<treeInfo> zipTree::Stat(std::string_view path) const {
  if (!validTreePath(path)) return base::Fail(pathFailure("stat", path, kErrInvalid));
  if (auto f = files.find(path); f != files.end()) {
    const zipstream::Entry& e = f->second.zip->Entries()[f->second.index];
    return treeInfo{lastElement(path), static_cast<int64_t>(e.Size), e.Mtime, false};
  }
  if (dirs.find(path) == dirs.end()) return base::Fail(pathFailure("stat", path, kErrNotExist));
  return treeInfo{lastElement(path), 0, base::Time{}, true};
}

base::Result<std::unique_ptr<zipstream::Archive>> openPinned(const std::string& path, std::string_view expected) {
  auto file = TRY(regfile::OpenFile(path, O_RDONLY | O_CLOEXEC));
  crypto::Hasher h = crypto::Hasher::Sha256();
  std::string buf(1 << 20, '\0');
  int64_t off = 0;
  while (true) {
    size_t got = TRY(file->ReadAt(buf.data(), buf.size(), off));
    if (got == 0) break;
    TRY(h.Write(std::string_view(buf.data(), got)));
    off += static_cast<int64_t>(got);
  }
  std::string actual = base::HexEncode(h.Sum());
  if (base::ToLower(expected) != actual) {
    return base::Fail(base::Errorf("office engine: {} hashes to {}\u2026, not the installed {}\u2026", shownName(path),
                                   prefix12(actual), prefix12(expected)));
  }
  // The archive reads the descriptor that was hashed.
  int fd = ::fcntl(file->fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::ErrnoError("dup", path, errno));
  return zipstream::Archive::FromFD(fd, path);
}

base::Result<std::string> readEntry(const zipstream::Archive& zip, std::string_view name, int64_t limit) {
  const auto& entries = zip.Entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].Name != name) continue;
    auto tooLarge = [&] {
      return base::Errorf("office engine: {} is larger than {} MiB", name, limit >> 20);
    };
    if (entries[i].Size > static_cast<uint64_t>(limit)) return base::Fail(tooLarge());
    auto r = TRY(zip.Open(i));
    base::LimitReader limited(*r, limit + 1);
    auto data = base::ReadAll(limited);
    (void)r->Close();
    if (!data) return base::Fail(data.error());
    if (static_cast<int64_t>(data->size()) > limit) return base::Fail(tooLarge());
    return std::move(*data);
  }
  return base::Fail(base::Errorf("office engine: the engine package has no {}", name));
}

}  // namespace tavmo::officeengine
