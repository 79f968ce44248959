#include "lib/webdav/props.h"

#include <algorithm>

#include "base/strings.h"
#include "base/url.h"
#include "lib/http/content.h"
#include "lib/http/date.h"
#include "lib/http/response_writer.h"
#include "lib/webdav/parse.h"

namespace tavmo::webdav {

namespace {

enum class Live { ResourceType, DisplayName, ContentLength, LastModified, ContentType, ETag, SupportedLock, LockDiscovery };

struct liveProp {
  std::string_view local;
  Live which;
  bool dirs;  // reported for folders
};

// In the order allprop reports them.
constexpr liveProp kLive[] = {
    {"resourcetype", Live::ResourceType, true},    {"displayname", Live::DisplayName, true},
    {"getcontentlength", Live::ContentLength, false}, {"getlastmodified", Live::LastModified, true},
    {"getcontenttype", Live::ContentType, true},   {"getetag", Live::ETag, false},
    {"supportedlock", Live::SupportedLock, true},  {"lockdiscovery", Live::LockDiscovery, true},
};

const liveProp* findLive(const xml::Name& n) {
  if (n.Space != kDAV) return nullptr;
  for (const liveProp& p : kLive) {
    if (p.local == n.Local) return &p;
  }
  return nullptr;
}

void openTag(std::string& out, const xml::Name& n) {
  if (n.Space == kDAV) {
    out += "<D:";
    out += n.Local;
    out += '>';
  } else {
    out += '<';
    out += n.Local;
    out += " xmlns=\"";
    out += xml::Escape(n.Space);
    out += "\">";
  }
}

void closeTag(std::string& out, const xml::Name& n) {
  out += n.Space == kDAV ? "</D:" : "</";
  out += n.Local;
  out += '>';
}

void emptyTag(std::string& out, const xml::Name& n) {
  if (n.Space == kDAV) {
    out += "<D:";
    out += n.Local;
    out += "/>";
  } else {
    out += '<';
    out += n.Local;
    out += " xmlns=\"";
    out += xml::Escape(n.Space);
    out += "\"/>";
  }
}

// The live property's value, or false when the resource has none.
bool liveValue(const liveProp& p, const Resource& res, std::string_view prefix, std::string& out) {
  const FileInfo& fi = res.Info;
  if (fi.Dir && !p.dirs) return false;
  switch (p.which) {
    case Live::ResourceType:
      if (fi.Dir) out += "<D:collection/>";
      return true;
    case Live::DisplayName:
      if (res.Name != "/") out += xml::Escape(fi.Name);
      return true;
    case Live::ContentLength:
      out += std::to_string(fi.Size);
      return true;
    case Live::LastModified:
      out += http::HTTPDate(fi.ModTime);
      return true;
    case Live::ContentType: {
      std::string ct = ContentTypeOf(fi);
      if (ct.empty()) return false;
      out += xml::Escape(ct);
      return true;
    }
    case Live::ETag:
      out += xml::Escape(ETagOf(fi));
      return true;
    case Live::SupportedLock:
      out += "<D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>";
      return true;
    case Live::LockDiscovery:
      for (const ActiveLock& l : res.Locks) AppendActiveLock(out, prefix, l.Token, l.Details);
      return true;
  }
  return false;
}

void appendStatus(std::string& out, int status) {
  out += "<D:status>HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += http::StatusText(status);
  out += "</D:status>";
}

}  // namespace

std::string OwnETag(const FileInfo& fi) { return http::FileETag(fi.ModTime, fi.Size); }

std::string ETagOf(const FileInfo& fi) { return fi.ETag ? *fi.ETag : OwnETag(fi); }

std::string ContentTypeOf(const FileInfo& fi) {
  if (fi.ContentType && !fi.ContentType->empty()) return *fi.ContentType;
  if (fi.Dir) return {};
  std::string byExt = http::TypeByExtension(base::PathExt(fi.Name));
  return byExt.empty() ? "application/octet-stream" : byExt;
}

std::string TimeoutText(base::Duration d) {
  if (d.count() < 0) return "Infinite";
  auto secs = std::chrono::ceil<std::chrono::seconds>(d).count();
  return "Second-" + std::to_string(secs);
}

std::string Href(std::string_view prefix, std::string_view name, bool dir) {
  std::string out = base::EscapePath(prefix);
  if (!name.empty() && name != "/") out += base::EscapePath(name);
  if (out.empty()) out = "/";
  if (dir && out.back() != '/') out += '/';
  return out;
}

bool WantsLockDiscovery(const PropRequest& req) {
  if (req.K == PropRequest::AllProp) return true;
  if (req.K == PropRequest::PropName) return false;
  return std::any_of(req.Names.begin(), req.Names.end(),
                     [](const xml::Name& n) { return n.Space == kDAV && n.Local == "lockdiscovery"; });
}

void AppendActiveLock(std::string& out, std::string_view prefix, const std::string& token, const LockDetails& ld) {
  out += "<D:activelock><D:locktype><D:write/></D:locktype><D:lockscope><D:exclusive/></D:lockscope><D:depth>";
  out += ld.ZeroDepth ? "0" : "infinity";
  out += "</D:depth>";
  if (!ld.OwnerXML.empty()) {
    out += "<D:owner>";
    out += ld.OwnerXML;
    out += "</D:owner>";
  }
  out += "<D:timeout>";
  out += TimeoutText(ld.Duration);
  out += "</D:timeout><D:locktoken><D:href>";
  out += xml::Escape(token);
  out += "</D:href></D:locktoken><D:lockroot><D:href>";
  out += xml::Escape(Href(prefix, ld.Root, false));
  out += "</D:href></D:lockroot></D:activelock>";
}

void AppendResponse(std::string& out, std::string_view prefix, const PropRequest& req, const Resource& res) {
  out += "<D:response><D:href>";
  out += xml::Escape(Href(prefix, res.Name, res.Info.Dir));
  out += "</D:href>";
  std::string found, missing;
  switch (req.K) {
    case PropRequest::PropName:
      for (const liveProp& p : kLive) {
        if (res.Info.Dir && !p.dirs) continue;
        emptyTag(found, {std::string(kDAV), std::string(p.local)});
      }
      for (const Property& d : res.Dead) emptyTag(found, d.N);
      break;
    case PropRequest::AllProp: {
      std::string v;
      for (const liveProp& p : kLive) {
        v.clear();
        xml::Name n{std::string(kDAV), std::string(p.local)};
        if (!liveValue(p, res, prefix, v)) continue;
        openTag(found, n);
        found += v;
        closeTag(found, n);
      }
      for (const Property& d : res.Dead) {
        openTag(found, d.N);
        found += d.InnerXML;
        closeTag(found, d.N);
      }
      // Includes name dead properties beyond the live ones; those found
      // were reported above.
      break;
    }
    case PropRequest::Prop: {
      std::string v;
      for (const xml::Name& n : req.Names) {
        v.clear();
        if (const liveProp* p = findLive(n); p != nullptr && liveValue(*p, res, prefix, v)) {
          openTag(found, n);
          found += v;
          closeTag(found, n);
          continue;
        }
        auto dead = std::find_if(res.Dead.begin(), res.Dead.end(), [&](const Property& d) { return d.N == n; });
        if (dead != res.Dead.end()) {
          openTag(found, n);
          found += dead->InnerXML;
          closeTag(found, n);
          continue;
        }
        emptyTag(missing, n);
      }
      break;
    }
  }
  if (!found.empty() || missing.empty()) {
    out += "<D:propstat><D:prop>";
    out += found;
    out += "</D:prop>";
    appendStatus(out, 200);
    out += "</D:propstat>";
  }
  if (!missing.empty()) {
    out += "<D:propstat><D:prop>";
    out += missing;
    out += "</D:prop>";
    appendStatus(out, 404);
    out += "</D:propstat>";
  }
  out += "</D:response>";
}

void AppendPropstats(std::string& out, std::string_view href, const std::vector<Propstat>& stats) {
  out += "<D:response><D:href>";
  out += xml::Escape(href);
  out += "</D:href>";
  for (const Propstat& ps : stats) {
    out += "<D:propstat><D:prop>";
    for (const Property& p : ps.Props) emptyTag(out, p.N);
    out += "</D:prop>";
    appendStatus(out, ps.Status);
    out += "</D:propstat>";
  }
  out += "</D:response>";
}

}  // namespace tavmo::webdav
