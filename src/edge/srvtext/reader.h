// The reader's language a request carries, for texts rendered outside the
// handler that picked it (operation rows, wait texts).
//
// The request edge stores it with WithReaderLang; contexts are immutable,
// so reading it is safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"

namespace tavmo::srvtext {

base::Context WithReaderLang(const base::Context& ctx, std::string lang);
// The stored language, or "" outside requests.
std::string ReaderLangFrom(const base::Context& ctx);

}  // namespace tavmo::srvtext
