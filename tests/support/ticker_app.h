// The manifest of the ticker test guest (tests/guests/ticker.c) as the
// schedule tests install it: mark keeps state on a file, stamp copies it
// beside itself in upper case; granted the schedule, its tick asks for a
// stamp of the file it marked now and at every whole minute.
#pragma once

#include <nlohmann/json.hpp>

namespace tavmo::testapps {

inline nlohmann::json TickerManifest() {
  using nlohmann::json;
  return json{{"manifest_version", 1},
              {"name", "ticker"},
              {"version", "1.0.0"},
              {"label", {{"en", "Ticker"}}},
              {"permissions", {"files:read", "files:write", "state", "schedule"}},
              {"actions",
               {{{"id", "mark"},
                 {"label", {{"en", "Mark"}}},
                 {"applies", {{"kind", "file"}}},
                 {"output", {{"mode", "none"}}}},
                {{"id", "stamp"},
                 {"label", {{"en", "Stamp"}, {"tr", "Damga"}}},
                 {"applies", {{"kind", "file"}}},
                 {"output", {{"mode", "sibling"}, {"name", "{stem}-stamp{ext}"}}}}}}};
}

}  // namespace tavmo::testapps
