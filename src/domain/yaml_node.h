// A small YAML 1.1 reader for the configuration file: turns the first
// document of a text into a tree of scalars, sequences and mappings, and
// resolves plain scalars to their YAML 1.1 types (null, truth value, whole
// number, decimal number or text).
//
// An alias is a second pointer to its anchored node, never a copy, so a
// file built to multiply itself through aliases costs no more memory than
// its own size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace tavrin::domain::yaml {

enum class Kind { Scalar, Sequence, Mapping };

struct Node {
  Kind kind = Kind::Scalar;
  // A scalar subject to implicit typing: written without quotes and
  // without a tag that makes it text.
  bool plain = false;
  int line = 0;             // 1-based line where the node starts
  std::string tag;          // explicit tag as resolved by the reader, or ""
  std::string value;        // scalar text with quoting and escapes undone
  // Sequence items, or mapping keys and values alternating. Aliases
  // appear as pointers to the anchored node.
  std::vector<const Node*> children;
  std::size_t order = 0;    // index in Document::nodes
};

struct Document {
  // Every node, in the order in which it was completed: a node's children
  // and every node an alias inside it refers to come before it.
  std::vector<std::unique_ptr<Node>> nodes;
  const Node* root = nullptr;  // nullptr when the text holds no document
};

// Reads the first document of `text`; later documents are not looked at.
// On a syntax error returns "yaml: line N: <problem>"; an alias to an
// anchor not yet complete gives "yaml: unknown anchor 'NAME' referenced";
// more than 1000 nested lists and mappings give "yaml: line N: exceeded
// max depth of 1000".
Result<Document> parseFirstDocument(std::string_view text);

// The YAML 1.1 type of a node.
enum class Tag { Str, Bool, Int, Float, Null, Seq, Map };

// "str", "bool", "int", "float", "null", "seq" or "map".
std::string_view tagName(Tag tag);

struct Resolved {
  Tag tag = Tag::Str;
  bool truth = false;        // for Bool
  // For Int, and for a Float written as digits only (like 08, or a number
  // too large for Int): the exact value when a signed 64-bit integer holds
  // it, so that no rounding through double lets a large value in.
  bool integral = false;
  bool wholeFits = false;
  std::int64_t whole = 0;
  double real = 0;           // for Float (may be infinite or NaN)
};

// Types a node: collections by kind, quoted or text-tagged scalars as Str,
// plain scalars by the YAML 1.1 rules (null forms, y/yes/on/true and
// their negatives, integers with sign, 0x, 0o, leading 0, 0b and
// underscores, decimals with fraction or exponent, .inf and .nan).
Resolved resolve(const Node& node);

// The error of a value of the wrong type, `node` resolved as `tag` where
// `into` was wanted: "line N: cannot unmarshal !!TAG `VALUE` into INTO",
// without the value for a list or a mapping.
std::string typeError(const Node& node, Tag tag, std::string_view into);

// Whether a mapping key asks to merge another mapping in ("<<").
bool isMergeKey(const Node& key);

}  // namespace tavrin::domain::yaml
