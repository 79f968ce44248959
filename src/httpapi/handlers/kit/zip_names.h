// Names of zip members as users read them: stored names that are not
// UTF-8 (and carry no UTF-8 flag) are decoded with the DOS code page of
// the caller's language, so old Russian archives show Cyrillic and Turkish
// ones Turkish letters.
//
// The code-page tables are built once and only read; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"

namespace tavmo::handlers::kit {

// The upper half (bytes 0x80 to 0xFF) of an OEM code page.
using oemTable = std::array<char32_t, 128>;

struct ZipNames {
  const oemTable* high = nullptr;  // none: names are shown as stored

  // The display name of a member stored as raw with the general-purpose
  // flags of its header.
  std::string name(std::string_view raw, uint16_t flags) const;
};

// The table of a language tag: 850, 852, 857 (Turkish), 862, 866, else 437.
const oemTable* oemTableFor(std::string_view lang);
// The caller's table: the signed-in user's language, else the message
// catalogue's default.
ZipNames ZipNamesFor(const base::Context& ctx);
// The upper half of an IBM code page ("ibm-437"), from ICU's converters;
// all U+FFFD when the converter is missing.
oemTable highOf(std::string_view codepage);

}  // namespace tavmo::handlers::kit
