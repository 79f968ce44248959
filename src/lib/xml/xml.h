// XML documents from outside, read into a plain tree with namespaces
// resolved, and a small writer for answers.
//
// Parse refuses what a server must never accept from a client: documents
// over a size cap, document type declarations (so no entity is ever
// defined or expanded and nothing is loaded), undeclared prefixes, text
// that is not UTF-8 and nesting deeper than a cap. The tree is a plain
// value: copy it freely and read it from any thread. A Writer builds one
// document in memory and is used by one thread.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace tavmo::xml {

inline const base::Sentinel ErrTooLarge{"xml: document too large"};
inline const base::Sentinel ErrDoctype{"xml: document type declarations are not allowed"};
inline const base::Sentinel ErrSyntax{"xml: malformed document"};
inline const base::Sentinel ErrTooDeep{"xml: document nested too deeply"};

inline constexpr std::string_view kXMLNamespace = "http://www.w3.org/XML/1998/namespace";

struct Options {
  size_t MaxBytes = 1 << 20;
  int MaxDepth = 128;
};

// A namespace-qualified name; an empty Space is no namespace.
struct Name {
  std::string Space;
  std::string Local;
  bool operator==(const Name&) const = default;
  auto operator<=>(const Name&) const = default;
};

struct Attr {
  Name N;
  std::string Value;
};

// One element. Texts holds the character data around the children:
// Texts[i] comes before Children[i] and Texts.back() after the last, so
// Texts.size() == Children.size() + 1 and mixed content keeps its order.
struct Element {
  Name N;
  std::vector<Attr> Attrs;  // namespace declarations left out
  std::vector<Element> Children;
  std::vector<std::string> Texts{std::string()};

  bool Is(std::string_view space, std::string_view local) const { return N.Space == space && N.Local == local; }
  // The first child of that name, or nullptr.
  const Element* Child(std::string_view space, std::string_view local) const;
  // All character data of the element and its descendants, in order.
  std::string Text() const;
  // The element's own character data (children left out).
  std::string OwnText() const;
  std::optional<std::string> Attribute(std::string_view space, std::string_view local) const;
};

struct Document {
  Element Root;
};

// Parses text as one document.
base::Result<Document> Parse(std::string_view text, const Options& opt = {});
// Reads at most opt.MaxBytes from r and parses them; a longer stream is
// ErrTooLarge (found after reading at most one byte past the cap).
base::Result<Document> Read(base::Reader& r, const Options& opt = {});

// Text and attribute values escaped for XML ("&", "<", ">", quotes, and
// the control characters XML allows written as character references).
std::string Escape(std::string_view s);
// Escape, appended to out.
void AppendEscaped(std::string& out, std::string_view s);

// The element's children written again as a self-contained fragment:
// every element states its namespace (as the default namespace where it
// changes), so the fragment means the same wherever it is pasted. Used to
// keep client-given XML (a lock owner) in a canonical, checked form.
std::string InnerXML(const Element& e);

// Builds one document. Namespaces given prefixes at construction are
// declared on the root element; any other namespace is declared as the
// default namespace on the elements that use it.
class Writer {
 public:
  explicit Writer(std::map<std::string, std::string> prefixes = {}, bool declaration = true);

  Writer& Open(std::string_view space, std::string_view local, const std::vector<Attr>& attrs = {});
  Writer& Text(std::string_view text);
  // A whole element holding text (empty text: an empty element).
  Writer& Leaf(std::string_view space, std::string_view local, std::string_view text = {});
  // Appends a fragment made by InnerXML (or other checked XML) unchanged.
  Writer& Fragment(std::string_view xml);
  Writer& Close();
  // Closes what is open and gives the document.
  std::string Take();
  size_t Size() const { return out_.size(); }

 private:
  struct level {
    std::string tag;
    size_t defaultSpace = 0;  // index into spaces_
  };
  // Writes the element's tag into out_; true when it declares space as
  // the default namespace.
  bool writeTag(std::string_view space, std::string_view local);
  size_t spaceIndex(std::string_view space);

  std::map<std::string, std::string, std::less<>> prefixes_;
  std::vector<level> open_;
  std::vector<std::string> spaces_{""};  // the default namespaces in use; 0 is none
  std::string out_;
  bool rootDone_ = false;
};

}  // namespace tavmo::xml
