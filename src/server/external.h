// External-service rows seeded from the configuration: the document
// server and the diagram editor, their internal addresses and the
// editor language. Force (the settings reseed) makes the configuration
// win; without it a stored value stands. Failures are warnings only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "edge/config/config.h"
#include "catalogue/db/store_fwd.h"
#include "kit/secretbox/secretbox.h"

namespace tavmo::server {

// The names written: service names and "onlyoffice.editor_lang". Signing
// secrets are stored sealed with box.
std::vector<std::string> applyExternalFromConfig(const base::Context& ctx, db::Store& store, bool force,
                                                 const config::Config& cfg, const secretbox::Box& box);
std::vector<std::string> seedInternalURLs(const base::Context& ctx, db::Store& store, bool force,
                                          const config::Config& cfg);
bool seedOnlyOfficeEditorLang(const base::Context& ctx, db::Store& store, std::string_view lang, bool force);

// The configured document-server address must serve as the editor frame's
// policy source: an address with a quote, ";", ",", "*", a blank, a control
// character, user information, a query or a fragment could break out of
// that policy, so it stops the start instead of making a broken page.
base::Status checkDocumentServerAddress(const config::Config& cfg);

}  // namespace tavmo::server
