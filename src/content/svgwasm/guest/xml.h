// The guest's XML reader: a document read whole into a tree of elements
// with their attributes and text. No DTD is read and no entity other than
// the five predefined ones and character references is expanded, so a
// document cannot make the reader fetch or grow anything.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace svg {

// A view of bytes owned by the document or the reader's arena.
struct Str {
  const char* p = nullptr;
  size_t n = 0;
  bool eq(const char* s) const;
  bool empty() const { return n == 0; }
};

struct Attr {
  Str name;   // without a namespace prefix ("xlink:href" is "href")
  Str value;  // entities expanded
  Str qname;  // as written
};

struct Node {
  Str name;  // without a namespace prefix
  std::vector<Attr> attrs;
  std::vector<Node*> kids;
  Node* parent = nullptr;
  // For text children (name empty): the text, entities expanded.
  Str text;
  bool isText() const { return name.empty(); }
  const Str* attr(const char* n) const;
};

class Doc {
 public:
  ~Doc();
  // Parses the bytes (which must outlive the document). False with err()
  // set ("... at line N") when they are not a well-formed document.
  bool parse(const char* p, size_t n);
  const char* err() const { return err_; }
  Node* root() const { return root_; }

 private:
  Node* make();
  char* keep(size_t n);
  bool fail(const char* what, const char* at);
  bool expand(const char* p, size_t n, Str* out, const char* at);

  const char* begin_ = nullptr;
  Node* root_ = nullptr;
  std::vector<Node*> nodes_;
  std::vector<char*> blocks_;
  char err_[160] = {0};
};

}  // namespace svg
