// The reference storage plug-in (tests/plugins/dirplug.py) as a release
// that describes itself as another version.
#pragma once

#include <string>

#include "support/tavmo_proc.h"

namespace tavmo::testproc {

inline std::string ReferencePluginAt(const std::string& version) {
  std::string text = ReadText(std::string(TAVMO_SOURCE_DIR) + "/tests/plugins/dirplug.py");
  const std::string line = "VERSION = \"1.4.0\"";
  size_t at = text.find(line);
  if (at == std::string::npos) return "";
  return text.replace(at, line.size(), "VERSION = \"" + version + "\"");
}

}  // namespace tavmo::testproc
