// The office engine's package archives and the read-only file tree made of
// chosen folders of them.
//
// openPinned opens an archive only when its bytes hash to the digest the
// server installed, and reads the archive through the very descriptor it
// hashed, so a file put in its place meanwhile is never read. readEntry
// takes one member whole under a limit. zipTree serves folders of the
// archives (grafted under tree folders) as files in memory, straight from
// the archives: a member opens only when its bytes are exactly what its
// header says, and never beyond 256 MiB.
//
// A tree is built once and then only read; its archives must outlive it.
// Opens from several threads are safe once grafting is done.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "content/zipstream/zipread.h"

namespace tavmo::officeengine {

// Causes of the tree's path failures.
inline const base::Sentinel kErrInvalid{"invalid argument"};
inline const base::Sentinel kErrNotExist{"file does not exist"};
inline const base::Sentinel kErrTooLarge{"file too large"};
inline const base::Sentinel kErrBadEntry{"the entry does not read back as its header says"};
inline const base::Sentinel kErrIsDir{"is a directory"};
// The end of a folder listing read in steps.
inline const base::Sentinel kErrEndOfDir{"EOF"};

// The payload of the tree's failures, whose text is "<Op> <Path>: <cause>".
struct PathError {
  std::string Op;
  std::string Path;
};

// The largest tree file that opens.
inline constexpr int64_t kMaxTreeFile = 256LL << 20;

// The facts of one tree entry.
struct treeInfo {
  std::string name;  // last element of its path ("." for the root)
  int64_t size = 0;  // uncompressed size; 0 for folders
  base::Time mod;    // from the archive header; none for folders
  bool dir = false;

  // Permission bits and type: folders 0555 with S_IFDIR, files 0444 with
  // S_IFREG.
  uint32_t mode() const;
};

// An opened tree entry.
class treeFile : public base::ReadCloser {
 public:
  virtual const treeInfo& Stat() const = 0;
};

// An opened tree file: its whole content in memory. Closing does nothing.
class memFile final : public treeFile, public base::Seeker, public base::ReaderAt {
 public:
  memFile(std::string data, treeInfo info) : data_(std::move(data)), info_(std::move(info)) {}
  const treeInfo& Stat() const override { return info_; }
  base::Result<size_t> Read(char* buf, size_t n) override { return data_.Read(buf, n); }
  base::Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override { return data_.ReadAt(buf, n, off); }
  base::Result<int64_t> Seek(int64_t offset, base::Whence whence) override { return data_.Seek(offset, whence); }
  base::Status Close() override { return base::Ok(); }

 private:
  base::StringReader data_;
  treeInfo info_;
};

// An opened tree folder: its children sorted by name, listed in steps.
class dirFile final : public treeFile {
 public:
  dirFile(treeInfo info, std::vector<treeInfo> entries) : info_(std::move(info)), entries_(std::move(entries)) {}
  const treeInfo& Stat() const override { return info_; }
  // Always fails: "read <name>: is a directory".
  base::Result<size_t> Read(char* buf, size_t n) override;
  // n <= 0: every child not yet listed, and no failure even when none is
  // left. n > 0: at most n children; none left is kErrEndOfDir.
  base::Result<std::vector<treeInfo>> ReadDir(int n);
  base::Status Close() override { return base::Ok(); }

 private:
  treeInfo info_;
  std::vector<treeInfo> entries_;
  size_t pos_ = 0;
};

// Whether p is a clean relative tree path: no leading or trailing "/", no
// empty, "." or ".." element; "." alone (the root) is one too.
bool validTreePath(std::string_view p);

class zipTree {
 public:
  zipTree();

  // Adds every file of the archive's folder (all of it when archiveFolder
  // is empty) under treeFolder (the root when empty), and gives the number
  // of files added. An entry with an unclean name, a backslash, or that is
  // a link or special file fails the graft; the files added before it stay.
  base::Result<int> graft(const zipstream::Archive& zip, std::string_view archiveFolder, std::string_view treeFolder);

  // A memFile for a file path, a dirFile for a folder path ("." is the
  // root), or a PathError failure of op "open" (kErrInvalid, kErrNotExist,
  // kErrTooLarge, kErrBadEntry).
  base::Result<std::unique_ptr<treeFile>> Open(std::string_view path) const;

  // The facts of a path, as Open would give them, without reading the
  // file.
  base::Result<treeInfo> Stat(std::string_view path) const;

 private:
  struct entryRef {
    const zipstream::Archive* zip;
    size_t index;
  };
  std::map<std::string, entryRef, std::less<>> files;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> dirs;
};

// An empty tree (only the root).
zipTree newZipTree();

// The archive at path, opened when its SHA-256 equals the expected hex
// digest (any letter case); else "office engine: <file> hashes to
// <12 hex>…, not the installed <12 hex>…". The file must be a regular file.
base::Result<std::unique_ptr<zipstream::Archive>> openPinned(const std::string& path, std::string_view expected);

// The bytes of the first member named exactly name, at most limit bytes:
// "office engine: the engine package has no <name>" or "office engine:
// <name> is larger than <limit in MiB> MiB".
base::Result<std::string> readEntry(const zipstream::Archive& zip, std::string_view name, int64_t limit);

}  // namespace tavmo::officeengine
