// A WebDAV protocol handler (RFC 4918, classes 1 and 2) over a file
// system and a lock system the caller supplies.
//
// The Handler parses methods, headers and XML bodies, walks folders for
// PROPFIND, copies and moves through the FileSystem, confirms lock tokens
// through the LockSystem and answers with multistatus documents. It knows
// nothing of what the files are: every resource is reached through the
// FileSystem with the request's context, so one FileSystem may be made
// per request. A Handler is immutable once made and serves any number of
// requests at once; the LockSystem it is given must be safe for concurrent
// use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "lib/http/handler.h"
#include "lib/xml/xml.h"

namespace tavmo::webdav {

// What a FileSystem and its files answer with; the handler turns them into
// statuses (anything else is passed on unchanged and answered by context).
inline const base::Sentinel ErrNotExist{"file does not exist"};
inline const base::Sentinel ErrPermission{"permission denied"};
inline const base::Sentinel ErrExist{"file already exists"};
inline const base::Sentinel ErrInvalid{"invalid argument"};
inline const base::Sentinel ErrUnsupported{"webdav: unsupported"};
// A write refused for want of space or quota (answered 507).
inline const base::Sentinel ErrInsufficientStorage{"webdav: insufficient storage"};
// A write refused because a service it needs could not answer now
// (answered 503).
inline const base::Sentinel ErrUnavailable{"webdav: unavailable"};
// A write refused because of what the resource is (answered 409, the
// error's message as the body's text).
inline const base::Sentinel ErrConflict{"webdav: conflict"};

// What a LockSystem answers with.
inline const base::Sentinel ErrLocked{"webdav: locked"};
inline const base::Sentinel ErrNoSuchLock{"webdav: no such lock"};
inline const base::Sentinel ErrConfirmationFailed{"webdav: confirmation failed"};
inline const base::Sentinel ErrLockLimit{"webdav: too many locks"};

// Open flags.
enum OpenFlag : int { OpenRead = 0, OpenWrite = 1, OpenCreate = 2, OpenTruncate = 4 };

struct FileInfo {
  std::string Name;  // the last segment ("/" for the root)
  int64_t Size = 0;
  base::Time ModTime;
  bool Dir = false;
  // Offered by the file system; the handler finds its own when absent.
  std::optional<std::string> ContentType;
  std::optional<std::string> ETag;  // quoted
};

// A property held by a resource: its name and its value as XML (checked,
// self-contained, see xml::InnerXML).
struct Property {
  xml::Name N;
  std::string InnerXML;
};

// Properties with the status they share in a multistatus answer.
struct Propstat {
  std::vector<Property> Props;
  int Status = 200;
};

// One instruction of a PROPPATCH.
struct Proppatch {
  bool Remove = false;
  std::vector<Property> Props;
};

// Dead properties held by an open file.
class DeadPropsHolder {
 public:
  virtual ~DeadPropsHolder() = default;
  virtual base::Result<std::vector<Property>> DeadProps() = 0;
  virtual base::Result<std::vector<Propstat>> Patch(const std::vector<Proppatch>& patches) = 0;
};

// An open resource. A file opened for reading is read with Seek and Read;
// one opened for writing is filled with Write and committed by Close; a
// folder lists its entries with Readdir.
class File {
 public:
  virtual ~File() = default;
  virtual base::Status Close() = 0;
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  virtual base::Result<int64_t> Seek(int64_t offset, base::Whence whence) = 0;
  virtual base::Status Write(std::string_view data) = 0;
  // Drops what was written to a file opened for writing without storing
  // it (the upload broke off); a later Close only releases the handle.
  virtual void Abandon() {}
  // count > 0: the next entries up to count, ErrNotExist-free end as an
  // empty list; count <= 0: every remaining entry.
  virtual base::Result<std::vector<FileInfo>> Readdir(int count) = 0;
  virtual base::Result<FileInfo> Stat() = 0;
  // After a Close that stored what was written: what the storage holds
  // then (what its ETag is made of), when the file knows it without asking
  // the storage again; none: the handler asks the file system.
  virtual std::optional<FileInfo> Stored() { return std::nullopt; }
  // The dead properties of the resource, or nullptr when it holds none.
  virtual DeadPropsHolder* PropsHolder() { return nullptr; }
  // A random-access view of the whole content when the file has one at no
  // cost (an open local file, served without copying), else nullptr.
  virtual base::Result<base::ReaderAt*> ContentAt() { return static_cast<base::ReaderAt*>(nullptr); }
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual base::Status Mkdir(const base::Context& ctx, std::string_view name) = 0;
  virtual base::Result<std::unique_ptr<File>> OpenFile(const base::Context& ctx, std::string_view name, int flags) = 0;
  virtual base::Status RemoveAll(const base::Context& ctx, std::string_view name) = 0;
  virtual base::Status Rename(const base::Context& ctx, std::string_view from, std::string_view to) = 0;
  // Asked before a MOVE with Overwrite removes what is at to: a refusal
  // of the rename that would follow leaves both as they are. None (the
  // default): the handler removes and renames.
  virtual base::Status CheckReplace(const base::Context& /*ctx*/, std::string_view /*from*/,
                                    std::string_view /*to*/) {
    return base::Ok();
  }
  virtual base::Result<FileInfo> Stat(const base::Context& ctx, std::string_view name) = 0;
  // Whether a PROPFIND must open this member of a listing to find dead
  // properties; false lets the listing's information serve alone.
  virtual bool MayHoldDeadProps(const base::Context& ctx, const FileInfo& fi) { return true; }
};

// One lock as the handler asks for it.
struct LockDetails {
  std::string Root;            // the locked path below the handler's prefix
  base::Duration Duration{-1}; // negative: never lapses
  std::string OwnerXML;        // checked, self-contained XML
  bool ZeroDepth = false;
  // A lock the handler takes for the length of one request only; never
  // worth keeping past the process.
  bool Transient = false;
};

// A lock that covers a name, as lock discovery reports it.
struct ActiveLock {
  std::string Token;
  LockDetails Details;
};

// One condition of an If header list.
struct Condition {
  bool Not = false;
  std::string Token;
  std::string ETag;  // quoted; empty when the condition names a token
};

class LockSystem {
 public:
  virtual ~LockSystem() = default;
  // Confirms that the conditions' tokens name locks covering name0 and
  // name1 (either may be empty: not asked) and holds them until the
  // returned release is called; ErrConfirmationFailed otherwise.
  virtual base::Result<std::function<void()>> Confirm(base::Time now, std::string_view name0, std::string_view name1,
                                                      const std::vector<Condition>& conditions) = 0;
  // A new lock; the store may shorten details.Duration (it then says so
  // there). ErrLocked when it would overlap another.
  virtual base::Result<std::string> Create(base::Time now, LockDetails& details) = 0;
  virtual base::Result<LockDetails> Refresh(base::Time now, std::string_view token, base::Duration d) = 0;
  virtual base::Status Unlock(base::Time now, std::string_view token) = 0;
  // The locks covering name (lock discovery), transient ones left out.
  virtual std::vector<ActiveLock> Discover(base::Time now, std::string_view name) = 0;
  // Removes the locks rooted at name or below it: the resources are gone.
  virtual void Forget(base::Time now, std::string_view name) = 0;
};

struct Config {
  // The path prefix the handler serves (the part of the request path
  // before the resource's name); requests outside it answer 404.
  std::string Prefix;
  // Called after each request with its error, if any.
  std::function<void(const http::Request&, const base::Error*)> Logger;
  // The longest request body read as XML.
  size_t MaxXMLBytes = 1 << 20;
  // The longest lock owner kept, as re-written XML.
  size_t MaxOwnerBytes = 4096;
  // The clock (base::Now when empty).
  std::function<base::Time()> Now;
};

class Handler {
 public:
  Handler(Config cfg, std::shared_ptr<LockSystem> locks);

  // Serves one request over fs.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r, FileSystem& fs) const;

  const Config& config() const { return cfg_; }

 private:
  struct call;
  Config cfg_;
  std::shared_ptr<LockSystem> locks_;
};

// The methods beyond HTTP's own that a WebDAV handler serves.
inline constexpr std::string_view kMethods[] = {"PROPFIND", "PROPPATCH", "MKCOL", "COPY", "MOVE", "LOCK", "UNLOCK"};

}  // namespace tavmo::webdav
