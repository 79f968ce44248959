// Live properties and the multistatus answer of the WebDAV handler
// (internal to lib/webdav).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "lib/webdav/webdav.h"
#include "lib/xml/xml.h"

namespace tavmo::webdav {

// The handler's own entity tag of a resource without one: modification
// time and size in hex, quoted.
std::string OwnETag(const FileInfo& fi);
// The file information's entity tag, or the handler's own.
std::string ETagOf(const FileInfo& fi);
// The content type the file information offers, else the one registered
// for the name's extension, else "application/octet-stream" (files only;
// folders without an offered type have none).
std::string ContentTypeOf(const FileInfo& fi);
// "Second-N" (rounded up) or "Infinite" for a negative duration.
std::string TimeoutText(base::Duration d);

// The escaped href of a name below prefix; folders end in "/".
std::string Href(std::string_view prefix, std::string_view name, bool dir);

// What one PROPFIND asks of each resource.
struct PropRequest {
  enum Kind { AllProp, PropName, Prop } K = AllProp;
  std::vector<xml::Name> Names;  // Prop: the names; AllProp: the includes
};

// The facts a resource's properties are drawn from.
struct Resource {
  std::string Name;  // the path below the prefix
  FileInfo Info;
  std::vector<Property> Dead;
  std::vector<ActiveLock> Locks;
  bool LocksKnown = false;
};

// Whether the request's properties need the lock discovery.
bool WantsLockDiscovery(const PropRequest& req);

// Appends one multistatus response element for res to out.
void AppendResponse(std::string& out, std::string_view prefix, const PropRequest& req, const Resource& res);
// One response of property statuses (PROPPATCH).
void AppendPropstats(std::string& out, std::string_view href, const std::vector<Propstat>& stats);
// The lockdiscovery property's value for the given locks.
void AppendActiveLock(std::string& out, std::string_view prefix, const std::string& token, const LockDetails& ld);

inline constexpr std::string_view kMultistatusOpen =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><D:multistatus xmlns:D=\"DAV:\">";
inline constexpr std::string_view kMultistatusClose = "</D:multistatus>";

}  // namespace tavmo::webdav
