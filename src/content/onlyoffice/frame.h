// The editor frame page: the small page on another origin that the
// document server's editor script runs in, so that its code never runs
// where this server's session lives. The page is the same for every
// document; it learns which one to open only from the page that frames it,
// over a message port, and loads the editor only from the document server
// the live settings name. Pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavmo::onlyoffice {

// The name of the frame's message protocol (version 1).
inline constexpr std::string_view kFrameProto = "tavmo-oo";

// The document server's address as a policy source: scheme and host in
// lower case, the escaped path, one final "/". Nothing for an address that
// is not a plain http(s) address with a host, or that holds a character
// that could end a policy source (quotes, ";", ",", "*", blanks, controls).
std::optional<std::string> FrameSource(std::string_view address);

struct FramePageParts {
  std::string Page;    // the HTML
  std::string Policy;  // its Content-Security-Policy
};
// The frame page for the document server at address; nothing when
// FrameSource refuses the address.
std::optional<FramePageParts> FramePage(std::string_view address);

// The page's one inline script, and its policy hash source
// ("'sha256-<base64>'"), computed once.
std::string_view frameScript();
const std::string& frameScriptHash();

}  // namespace tavmo::onlyoffice
