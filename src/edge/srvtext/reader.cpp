#include "edge/srvtext/reader.h"

namespace tavmo::srvtext {

namespace {
const base::ValueKey<std::string> kReaderLangKey{"srvtext.reader_lang"};
}  // namespace

base::Context WithReaderLang(const base::Context& ctx, std::string lang) {
  return base::WithValue(ctx, kReaderLangKey, std::move(lang));
}

std::string ReaderLangFrom(const base::Context& ctx) {
  const std::string* v = base::Value(ctx, kReaderLangKey);
  return v ? *v : std::string();
}

}  // namespace tavmo::srvtext
