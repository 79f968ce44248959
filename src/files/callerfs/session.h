// One caller's file system for the length of a request or a job: the
// caller record's view of the storages (Caller), the write path its
// changes go through and the Files over both. What a door that is not a
// connection (an HTTP request, a file request's upload, a queued
// extraction, an app's call) builds to read and write as its caller, so it
// stays a thin adapter: it names paths, the layer decides and acts, and
// the door words the layer's faults.
//
// One Session per request or job; its parts are safe for concurrent use
// as their own headers say.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "content/writepath/writepath.h"
#include "files/callerfs/caller.h"
#include "files/callerfs/callerfs.h"
#include "files/callerfs/files.h"
#include "signin/principal/principal.h"

namespace tavmo::callerfs {

struct SessionOptions {
  std::string Origin;  // the door, for rows, events and log lines ("manager")
  // Every path names a file of this storage (by name); none: a path's
  // first segment, or the "<storage>://" before it, names the storage.
  std::string Storage;
  // What the caller's storage calls run under (the request's context, a
  // job's).
  base::Context Parent;
  // As FilesOptions.
  std::function<std::string(base::File& spool, std::string_view rel)> Mime;
  bool FinishStores = false;
  bool Quiet = false;
  bool SpendApprovals = true;
};

class Session {
 public:
  Session(std::shared_ptr<const Services> services, principal::PrincipalPtr who, SessionOptions options);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Files& files() { return files_; }
  Caller& caller() { return caller_; }
  const base::Context& ctx() const { return caller_.ctx(); }

 private:
  static FilesOptions filesOptions(writepath::Syncer* rows, writepath::WriteGroup* group, const SessionOptions& o);

  std::shared_ptr<const Services> services_;
  writepath::Syncer rows_;
  Caller caller_;
  Files files_;
};

// The session of an HTTP request's signed-in caller (principal::FromRequest);
// nullptr when no account signed in or there are no services.
std::unique_ptr<Session> RequestSession(std::shared_ptr<const Services> services, const base::Context& ctx,
                                        std::string origin);

// A door's path as a storage's name and a path in it: "<storage>://<rel>",
// else the first segment and the rest (SplitPath).
std::pair<std::string, std::string> SplitRef(std::string_view path);

}  // namespace tavmo::callerfs
