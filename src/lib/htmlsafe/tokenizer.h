// An HTML tokenizer after the WHATWG tokenization rules: text, start, end,
// comment and doctype tokens with lower-cased names, decoded character
// references, and each token's raw source bytes. Raw-text handling follows
// the start tags the tree builder would switch on (script, style, title, …),
// as a fragment with no context element.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavmo::htmlsafe {

struct Token {
  enum Kind { Text, StartTag, EndTag, Comment, Doctype } kind = Text;
  std::string name;                                        // tag or doctype name
  std::vector<std::pair<std::string, std::string>> attrs;  // first of each name, in order
  std::string data;                                        // decoded text or comment data
  bool self_closing = false;
  size_t begin = 0, end = 0;                               // raw source bytes
  bool raw_text = false;                                   // text inside a raw-text element
};

std::vector<Token> Tokenize(std::string_view html);

// Decodes character references in a text as in attribute values or data.
std::string DecodeReferences(std::string_view s, bool in_attribute = false);

}  // namespace tavmo::htmlsafe
