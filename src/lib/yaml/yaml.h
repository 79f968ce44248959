// A YAML document as a plain tree of our own.
//
// Parse turns YAML text into a Node tree: maps keep their keys in document
// order, scalars keep their exact text and whether they were written plain
// (unquoted) or quoted, and every node keeps its line and column (from 1).
// Aliases are expanded. The typed readers (AsBool, AsInt, AsString, ...)
// follow YAML 1.2's core schema for plain scalars and return errors that
// name the line. Nodes are plain values: copy them freely, share them
// read-only between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tavmo::yaml {

enum class Kind { kNull, kScalar, kSequence, kMap };

struct Mark {
  int line = 0;    // from 1; 0 when unknown
  int column = 0;  // from 1; 0 when unknown
};

struct Node {
  Kind kind = Kind::kNull;
  // Scalar text exactly as the document gave it (after YAML's own
  // unescaping and folding).
  std::string scalar;
  // True for a quoted or block scalar: such a scalar is always text.
  bool quoted = false;
  // An explicit tag ("!!str", "!custom") or empty.
  std::string tag;
  Mark mark;
  std::vector<Node> items;                             // kSequence
  std::vector<std::pair<std::string, Node>> entries;   // kMap, in order

  // Declared here and defaulted after the type is whole: a member holding
  // pairs of this type must not be destroyed, copied or moved before it is
  // (Clang with libstdc++ checks the pair's traits while the type is still
  // incomplete).
  Node();
  Node(const Node&);
  Node(Node&&) noexcept;
  Node& operator=(const Node&);
  Node& operator=(Node&&) noexcept;
  ~Node();

  bool IsNull() const { return kind == Kind::kNull; }
  bool IsScalar() const { return kind == Kind::kScalar; }
  bool IsSequence() const { return kind == Kind::kSequence; }
  bool IsMap() const { return kind == Kind::kMap; }
  // The value under key in a map, or nullptr (also for non-maps).
  const Node* Find(std::string_view key) const;
};

inline Node::Node() = default;
inline Node::Node(const Node&) = default;
inline Node::Node(Node&&) noexcept = default;
inline Node& Node::operator=(const Node&) = default;
inline Node& Node::operator=(Node&&) noexcept = default;
inline Node::~Node() = default;

// Limits against documents that expand (aliases) or nest without bound.
inline constexpr int kMaxDepth = 200;
inline constexpr size_t kMaxNodes = 200'000;

// Parses the first document of text. An empty document is a null node.
// Errors read "yaml: line N: <what>"; a map key given twice is an error.
base::Result<Node> Parse(std::string_view text);

// What a plain scalar resolves to under the core schema.
enum class ScalarType { kNull, kBool, kInt, kFloat, kString };
ScalarType Resolve(const Node& n);

// Typed readers. A quoted scalar is text only; a null node gives an error
// too (the caller decides what null means). Messages read
// "line N: cannot read <text> as a <type>".
base::Result<bool> AsBool(const Node& n);
base::Result<int64_t> AsInt(const Node& n);
base::Result<double> AsFloat(const Node& n);
// Any scalar's text (numbers and booleans as written).
base::Result<std::string> AsString(const Node& n);
// A sequence of scalars; a single scalar is refused.
base::Result<std::vector<std::string>> AsStringList(const Node& n);

// "line N: " followed by the text (or the text alone when the line is unknown).
base::Error ErrorAt(const Node& n, std::string_view what);

// A short name of the node's kind for messages: "null", "mapping",
// "sequence", "number", "boolean", "text".
std::string_view Describe(const Node& n);

}  // namespace tavmo::yaml
