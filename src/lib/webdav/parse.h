// The WebDAV request headers and bodies, parsed: If, Depth, Timeout,
// Lock-Token and Overwrite headers, and the propfind, propertyupdate and
// lockinfo documents. Pure functions over text; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "lib/webdav/webdav.h"
#include "lib/xml/xml.h"

namespace tavmo::webdav {

inline constexpr std::string_view kDAV = "DAV:";

// One list of an If header; ResourceTag is empty for untagged lists.
struct IfList {
  std::string ResourceTag;
  std::vector<Condition> Conditions;
};
struct IfHeader {
  std::vector<IfList> Lists;
};

// The If header (RFC 4918 section 10.4); none for text that does not
// follow its grammar (or that names more than kMaxIfConditions conditions).
inline constexpr size_t kMaxIfConditions = 256;
std::optional<IfHeader> ParseIf(std::string_view text);

// Depth: 0, 1, or infinity (-1); none for anything else.
inline constexpr int kInfiniteDepth = -1;
std::optional<int> ParseDepth(std::string_view text);

// Timeout: the first of a list of "Infinite" or "Second-N"; empty text and
// "Infinite" give a negative duration. None for anything else.
std::optional<base::Duration> ParseTimeout(std::string_view text);

// Lock-Token: "<token>"; none when malformed.
std::optional<std::string> ParseLockToken(std::string_view text);

struct Propfind {
  enum Kind { AllProp, PropName, Prop } K = AllProp;
  std::vector<xml::Name> Props;    // Prop
  std::vector<xml::Name> Include;  // AllProp with include
};
// An empty body is allprop.
base::Result<Propfind> ParsePropfind(std::string_view body, const xml::Options& opt);

base::Result<std::vector<Proppatch>> ParseProppatch(std::string_view body, const xml::Options& opt);

struct LockInfo {
  bool Exclusive = false;
  bool Shared = false;
  bool Write = false;
  std::string OwnerXML;
};
// None for an empty body (a refresh).
base::Result<std::optional<LockInfo>> ParseLockInfo(std::string_view body, const xml::Options& opt);

}  // namespace tavmo::webdav
