// Serving app interfaces under "/_appui/<app>/<short>/<path>": the address
// split, the bootstrap script put into every page, and the content
// security policy and connection allow-list a page gets from its app's
// granted interface permissions. The handler itself is UIHandler of
// Registry (registry.h); these are the pure pieces it is made of.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "content/appmanifest/permissions.h"

namespace tavmo::http {
struct Request;
}

namespace tavmo::runtime {

// The script text carried in the executable (between the tags).
std::string_view UIBootstrapText();
// The whole element, "<script>" + text + "</script>".
const std::string& UIBootstrapElement();
// Its policy source: "'sha256-" + standard Base64 of the text's SHA-256 + "'".
const std::string& UIBootstrapSource();

// The parts of an interface address.
struct UIAddress {
  std::string App;
  std::string Version;  // the bundle's short id
  std::string Path;
};
// No match for an escaped separator or NUL, a decoded path outside
// "/_appui/", fewer than three parts, an app name off the name rule, a
// version that is not 16 lower-case hex digits, or a path off the
// interface path rule.
std::optional<UIAddress> SplitUIPath(const http::Request& r);
std::optional<UIAddress> SplitUIPath(std::string_view escaped_path, std::string_view decoded_path);

// The page with the bootstrap element right after its doctype (after a
// byte order mark and blank space), or at the start when it has none.
std::string UIInjectBootstrap(std::string_view page);

// A page's Content-Security-Policy and Connection-Allowlist values.
struct UIPagePolicy {
  std::string Policy;
  std::string Allowlist;
};
// base is the interface base (origin + "/_appui/<app>/<short>/").
UIPagePolicy UIPolicy(const appmanifest::Grants& grants, std::string_view base);

// The Permissions-Policy of every page: each powerful feature denied.
inline constexpr std::string_view kUIPermissionsPolicy =
    "accelerometer=(), bluetooth=(), browsing-topics=(), camera=(), captured-surface-control=(), clipboard-read=(), "
    "clipboard-write=(), compute-pressure=(), digital-credentials-get=(), display-capture=(), encrypted-media=(), "
    "fullscreen=(), gamepad=(), geolocation=(), gyroscope=(), hid=(), identity-credentials-get=(), "
    "idle-detection=(), keyboard-map=(), local-fonts=(), magnetometer=(), microphone=(), midi=(), "
    "otp-credentials=(), payment=(), picture-in-picture=(), private-state-token-issuance=(), "
    "private-state-token-redemption=(), publickey-credentials-create=(), publickey-credentials-get=(), "
    "screen-wake-lock=(), serial=(), storage-access=(), usb=(), web-share=(), window-management=(), "
    "xr-spatial-tracking=()";

// The entity tag of a page: the first 12 bytes of SHA-256 over policy, NUL,
// allow-list, NUL, page, in lower-case hex and double quotes.
std::string UIPageETag(const UIPagePolicy& p, std::string_view page);

}  // namespace tavmo::runtime
