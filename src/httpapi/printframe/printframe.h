// The print frame: one small page, served at /_print/, that a page of the
// web application embeds in a frame of its own to print a PDF. The
// embedding page hands it the PDF over a message port; the frame shows one
// print button, and only a person's real click on it, once the embedding
// page has armed it, prints the PDF through the browser's own viewer in a
// hidden inner frame. The page runs under a strict policy: its one script
// by hash, inline styles, blob: frames, and the configured origins that
// may embed it.
//
// Messages (plain objects, postMessage):
//   frame -> parent, once:  {type:"tavmo:print-ready"}
//   parent -> frame, one port transferred:
//                           {type:"tavmo:print", pdf, label?, look?}
//   frame -> port:          {state:"ask", width, height}, {ok:true},
//                           {ok:false, code:"invalid"|"failed"}
//   port -> frame:          {type:"arm"}, {type:"cancel"}
//
// The page and the policy are made once; everything here is thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/http/handler.h"

namespace tavmo::printframe {

// The page's content-security policy, framed by the given (normalised)
// origins besides itself and the desktop app.
std::string Policy(const std::vector<std::string>& origins);

// The page's bytes.
std::string_view Page();

// The page's one inline script, and its hash source ("'sha256-<base64>'").
std::string_view Script();
const std::string& ScriptHash();

// GET and HEAD answer the page with its policy; any other method 405.
http::Handler Handler(const std::vector<std::string>& origins);

}  // namespace tavmo::printframe
