// An app's manifest as the registry holds it: the plug-in kit's record read
// strictly, then checked and normalised by Validate (defaults filled, case
// folded, the effective permission list built). Every other part of the
// registry reads manifests only in this form.
//
// Validate runs one ordered table of steps and stops at the first failure
// (a message beginning "manifest: "). The steps of the blocks that other
// parts of the registry own (ui_locales, views and actions, the ui block,
// thumbnails, encrypted folders and co-editing, the office engine, routes
// and setup, public pages) have their place in the table; until they are
// built they pass.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "content/appmanifest/permissions.h"
#include "kit/pluginwire/manifest.h"

namespace tavmo::appmanifest {

struct Manifest : pluginwire::Manifest {
  // The effective permissions: the listed ones once each in the order they
  // first appear, then those the blocks derive. Rebuilt by every Validate.
  std::vector<Permission> Perms;
  // Why the interface asks for each ui permission, by language.
  std::map<Permission, pluginwire::Text> UIReasons;

  base::Status Validate();

  Grants GrantSet() const { return Grants(Perms); }
  // limits.memory_pages within 1..4096 (0 or below: 1024).
  int64_t MemoryPages() const;
  // limits.call_timeout_s within 1..60 (0 or below: 15).
  int64_t CallTimeout() const;
  // Whether an action lets a job put its result in a folder of its own.
  bool WritesElsewhere() const;
  const pluginwire::UserPermission* UserPermission(std::string_view id) const;
  // The first action, view or route of that id exactly, or nullptr.
  const pluginwire::Action* Action(std::string_view id) const;
  const pluginwire::View* View(std::string_view id) const;
  const pluginwire::Route* Route(std::string_view id) const;
  // Whether the app has a setup block or a route.
  bool NeedsSetup() const;
  // The views that open a page of the interface, by id.
  std::map<std::string, pluginwire::View, std::less<>> UIViews() const;
};

// The applies rule of a viewer view: files only, named by extension or
// media type, no engine extensions.
base::Status CheckViewerApplies(const pluginwire::Applies& rule);
// The new documents an interface makes, checked and trimmed in place; the
// "ui-new:" permissions they derive. Part of Validate's ui step.
base::Result<std::vector<Permission>> CheckNewDocuments(Manifest& m);

// A public page's purpose: a label in every language (en when none is
// declared), a revoke text in every language when one is given, a section
// in the identifier form. Also used when an app makes a page.
base::Status CheckPurpose(const std::optional<pluginwire::PagePurpose>& purpose, const std::vector<std::string>& languages);

// Whether the compiled module has an export of that name.
using ExportProbe = std::function<base::Result<bool>(std::string_view name)>;
// A call refusal: the module lacks an export its manifest needs.
struct MissingExport {
  std::string Code;  // "refused"
  std::string Export;
  std::string Message;
};
// The module has a route export when the manifest has routes, and a
// shorten export when it has a link shortener; a missing one fails with a
// MissingExport payload, a failing probe with its own error.
base::Status CheckRouteExports(const Manifest& m, const ExportProbe& has_export);

// What Validate's steps share while it runs.
struct ValidateState {
  // The permissions the manifest lists itself.
  std::vector<Permission> Declared;
  // The ids of its user permissions.
  std::vector<std::string> UserPermissionIDs;
  bool DeclaredHas(std::string_view p) const;
};

// One step of Validate.
using Step = base::Status (*)(Manifest& m, ValidateState& st);
struct NamedStep {
  std::string_view Name;
  Step Run;
};
// The steps in the order they run.
const std::vector<NamedStep>& Steps();

// The manifest in bytes (at most 16 MiB; only the first JSON value is
// read), decoded strictly ("manifest: " and the decoder's message) and
// validated.
base::Result<Manifest> ParseManifest(std::string_view bytes);
// The office editor's folder in the interface bundle: engines.office.editor
// without blanks and "/" at either end; "editor" when none is given.
std::string EngineEditorDir(const pluginwire::OfficeEngineSpec* office);

}  // namespace tavmo::appmanifest
