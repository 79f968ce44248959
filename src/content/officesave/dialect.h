// What an editor's CSV save is: its encoding, byte-order mark, line ends and
// delimiter, read from the bytes and checked against what the client
// declared (app editors may declare a dialect; the document server declares
// nothing). A save that contradicts its declaration or cannot be read is
// refused with a Refusal, and nothing is written.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "content/officesave/csv.h"

namespace tavmo::officesave {

// Every bad declaration wraps this.
inline const base::Sentinel kErrBadDeclaration{"officesave: a csv declaration tavmo cannot take"};

struct Declared {
  char Delimiter = 0;        // 0: not declared
  std::string Encoding;      // a canonical label, or empty
  std::optional<bool> BOM;   // absent: not declared
  std::string EOL;           // "lf", "crlf" or empty
};

// A save that cannot be taken. Carried as the payload of the error that
// error() makes (base::As<Refusal> finds it).
struct Refusal {
  // "package", "unencodable", "unreadable", "encoding", "bom", "eol" or
  // "delimiter".
  std::string Why;
  std::string Declared;
  std::string Found;
  std::string Encoding;  // for "unencodable": the file's code page
  char32_t Char = 0;     // for "unencodable": the character it cannot hold
  std::string message() const;
  base::Error error() const;
};

// The declaration a client sent, each part checked; four empty texts give
// none and no error.
base::Result<std::optional<Declared>> ParseDeclared(std::string_view delimiter, std::string_view encoding,
                                                    std::string_view bom, std::string_view eol);

struct savedText {
  // UTF-8, without a mark: a view into the save itself when it needed no
  // decoding (a save is the largest thing a save holds), else the decoded
  // copy.
  std::string_view text() const { return copied ? std::string_view(decoded) : view; }
  std::string_view view;
  std::string decoded;
  bool copied = false;
  std::string label;  // what it was read as
  bool bom = false;
  bool crlf = false;
};
// The save decoded to UTF-8, or a Refusal's error. fileLabel is the stored
// file's encoding label ("" for UTF-8). The answer may view save's bytes.
base::Result<savedText> readSaved(std::string_view save, std::string_view fileLabel, const Declared* declared);

// The save's delimiter (text in the file's working form), or a Refusal's
// error. fileComma is the file's delimiter (0 is ","), fileText the stored
// file's text as far as it was read (nullptr when there is none).
base::Result<char> savedComma(std::string_view save, char fileComma, const std::string_view* fileText,
                              char declaredComma, bool dropTabs);

// Whether the save's lines speak against the declared delimiter, and the
// delimiter they show (0 when not contradicted).
char csvDeclaredContradicted(std::string_view save, char declared);

// The canonical forms of the non-empty cells of records starting within
// the first MiB, and how many cells of records starting within the first
// 256 KiB of text have their form in such a set.
std::set<std::string> csvCellSet(std::string_view text, char comma, bool dropTabs);
size_t csvSharedCells(std::string_view text, char comma, bool dropTabs, const std::set<std::string>& set);

// The name of a delimiter in messages: its character, TAB as "TAB".
std::string delimiterName(char c);

}  // namespace tavmo::officesave
