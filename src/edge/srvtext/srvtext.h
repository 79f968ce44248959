// The server message catalogue: every text the server shows a person, by
// dotted key ("server.error.quota_exceeded") and language.
//
// English and Turkish packs are built in; app plug-ins add packs (and
// override texts other than "server.perm.*") through a Packs source. A key
// exists only if the English pack has it; a translation is used only when
// its placeholders fit the English text, else the lookup falls back along
// the language's chain (code, primary subtag, "en"). A missing key yields
// the key itself. Texts may hold {name} placeholders and plural variants
// stored as key + "_one" (or _zero, _two, _few, _many; "other" is the key
// itself). The catalogue also picks a request's language and formats
// numbers and byte sizes with CLDR data.
//
// Process-wide; every function is safe to call from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavmo::srvtext {

using Vars = std::map<std::string, std::string>;

// A source of extra packs (the app plug-in registry). Implementations must
// be thread-safe.
class Packs {
 public:
  virtual ~Packs() = default;
  // The language codes offered, in the source's order of preference.
  virtual std::vector<std::string> UILocaleCodes() const = 0;
  // The text of key in a language, when the source has one.
  virtual std::optional<std::string> UIString(std::string_view code, std::string_view key) const = 0;
};

// A fixed set of packs: code -> key -> text.
class StaticPacks final : public Packs {
 public:
  explicit StaticPacks(std::map<std::string, std::map<std::string, std::string>> packs) : packs_(packs.begin(), packs.end()) {}
  // Sorted ascending.
  std::vector<std::string> UILocaleCodes() const override;
  // Found only when the text is not blank.
  std::optional<std::string> UIString(std::string_view code, std::string_view key) const override;

 private:
  std::map<std::string, std::map<std::string, std::string>, std::less<>> packs_;
};

// Sets the default language (stored normalised; resolved on use).
void SetDefault(std::string_view code);
// Installs the extra-pack source; nullptr removes it.
void SetPacks(std::shared_ptr<const Packs> packs);

// Trimmed, lower-case, "_" as "-".
std::string Normalize(std::string_view code);
// {normalised code, whether a pack is offered for exactly that code}.
std::pair<std::string, bool> Offered(std::string_view code);
// The offered code that serves a requested code, or "".
std::string Resolve(std::string_view code);
// Every offered code, built in or from the extra packs, sorted ascending.
std::vector<std::string> Languages();
// The first candidate that resolves; else the resolved default; else "en".
std::string Pick(const std::vector<std::string>& candidates);
// The first entry of an Accept-Language header that resolves (header
// order; quality values ignored), or "".
std::string FromAcceptLanguage(std::string_view header);

// The text of key in a language with its placeholders unfilled, the plural
// variant for count chosen as Plural chooses it (none: the plain key).
std::string Unfilled(std::string_view lang, std::string_view key, std::optional<int64_t> count);
// The text of key in a language, placeholders filled from vars.
std::string Text(std::string_view lang, std::string_view key, const Vars& vars = {});
// Like Text, choosing the plural variant for count; {count} is the count
// in plain digits unless vars sets it.
std::string Plural(std::string_view lang, std::string_view key, int64_t count, const Vars& vars = {});
// Every English key starting with prefix (prefix cut off) mapped to its
// unfilled text in lang, plus its plural variants for lang's categories.
std::map<std::string, std::string> Table(std::string_view lang, std::string_view prefix);

// The distinct {name} placeholders of a text, sorted.
std::vector<std::string> Placeholders(std::string_view text);
// Replaces the placeholders named in vars; others stay as written.
std::string Fill(std::string_view text, const Vars& vars);

// The CLDR cardinal plural category ("one", "other", ...) of n in lang; an
// unparsable tag counts as English.
std::string Category(std::string_view lang, int64_t n);
// The categories that occur for 0..999 in lang, in the order zero, one,
// two, few, many, other.
std::vector<std::string> Categories(std::string_view lang);
// n in decimal with the language's digit grouping.
std::string Number(std::string_view lang, int64_t n);
// A size with a decimal unit: "999 B", "1.5 KB"; negative gives "-".
std::string Bytes(std::string_view lang, int64_t n);

// The built-in pack of a code ("en", "tr"), or nullptr.
const std::map<std::string, std::string, std::less<>>* BuiltinPack(std::string_view code);
// The codes of the built-in packs, sorted ascending.
std::vector<std::string> BuiltinLanguages();

}  // namespace tavmo::srvtext
