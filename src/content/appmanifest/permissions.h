// What an app may do: the permission vocabulary (the fixed names and the
// forms with a parameter: outbound hosts, engines, interface addresses,
// viewer and new-document kinds, thumbnail kinds), how one written
// permission is read and normalised, the granted set and its tests, and
// the sentences administrators read for each.
//
// Pure functions (Label reads the server's message catalogue); safe from
// any thread.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tavmo::appmanifest {

using Permission = std::string;

// The 25 fixed names, those a manifest lists itself first.
const std::vector<std::string_view>& FixedPermissions();
bool IsFixed(std::string_view name);
// Whether the permission is one the ui block derives (ui, ui:..., ui-net:,
// ui-viewer:, ui-new:).
bool IsUIPermission(std::string_view perm);

// The normal form of one written permission, or why it is none.
base::Result<Permission> ParsePermission(std::string_view text);

// Whether http: may name the lower-cased host: an IP address, or a name of
// labels (after "*." a name of at least two labels); no port, no empty
// label, at most 253 bytes.
bool GrantableHost(std::string_view host);

// The other written form of an engine grant ("engines:libreoffice" <->
// "engines:office"), or empty.
Permission SameEngineGrant(std::string_view perm);

// A kind of files: "." and an extension, or a media type (a family such as
// "image/*" included).
bool KindOK(std::string_view kind);
// An extension without its dot: one to three dot-separated parts.
bool ExtensionOK(std::string_view ext);

// The interface path rule: 1 to 512 bytes, relative, no control byte, ":"
// or backslash, no empty, "." or ".." segment.
bool UIPathOK(std::string_view path);
// An address outside an app's interface bundle: a plain https URL with a
// public host name and a path (ending in "/" for a folder, which a mirrored
// address may not be).
base::Status CheckExternalURL(std::string_view url, bool mirrored);
// The kind and address of a "ui-net:" permission's rest ("style:https://...").
base::Result<std::pair<std::string, std::string>> ParseUINet(std::string_view rest);

// A set of granted permissions.
class Grants {
 public:
  Grants() = default;
  explicit Grants(const std::vector<Permission>& perms) : set_(perms.begin(), perms.end()) {}

  // Granted as written, or in its other engine form.
  bool Has(std::string_view perm) const;
  bool HasEngine(std::string_view name) const;
  // "http:<host>" granted, or "http:*.<domain>" with host below domain.
  bool HasHost(std::string_view host) const;
  // The hosts after "http:" (wildcards keep "*."), sorted.
  std::vector<std::string> AllowedHosts() const;
  // The entries not granted, in order, repeats kept.
  std::vector<Permission> Missing(const std::vector<Permission>& perms) const;
  // Every granted permission, in byte order.
  std::vector<Permission> List() const { return {set_.begin(), set_.end()}; }

 private:
  std::set<std::string, std::less<>> set_;
};

// The permission's sentence in the locale (the catalogue's text, falling
// back to English); an unknown form is its own text.
std::string Label(std::string_view perm, std::string_view locale);
// An engine's name for people in the locale.
std::string EngineLabel(std::string_view locale, std::string_view name);

}  // namespace tavmo::appmanifest
