// Rules written as JSON become the YAML reader's nodes, so that one
// converter checks both and gives one set of error texts.
#include <nlohmann/json.hpp>

#include "domain/scenario.h"

namespace tavrin::domain {
namespace {

using yaml::Kind;
using yaml::Node;

// Builds the node tree of a JSON text as it is read, without recursion:
// objects become mappings (their keys quoted scalars, so no key is a merge
// key), arrays sequences, strings quoted scalars, and numbers, truth
// values and null plain scalars of their JSON text.
class NodeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit NodeBuilder(yaml::Document& document) : document_(document) {}

  bool null() override { return scalar("null", true); }
  bool boolean(bool value) override { return scalar(value ? "true" : "false", true); }
  bool number_integer(number_integer_t value) override {
    return scalar(std::to_string(value), true);
  }
  bool number_unsigned(number_unsigned_t value) override {
    return scalar(std::to_string(value), true);
  }
  bool number_float(number_float_t, const string_t& text) override { return scalar(text, true); }
  bool string(string_t& value) override { return scalar(value, false); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Kind::Mapping); }
  bool key(string_t& value) override {
    Node* key = add(Kind::Scalar);
    key->value = value;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Kind::Sequence); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // A node in its parent (or the root), numbered in the document.
  Node* add(Kind kind) {
    auto node = std::make_unique<Node>();
    node->kind = kind;
    node->line = 1;
    Node* raw = node.get();
    if (!open_.empty()) open_.back()->children.push_back(raw);
    if (document_.root == nullptr && open_.empty()) document_.root = raw;
    nodes_.push_back(std::move(node));
    return raw;
  }
  bool scalar(std::string text, bool plain) {
    Node* node = add(Kind::Scalar);
    node->value = std::move(text);
    node->plain = plain;
    return true;
  }
  bool open(Kind kind) {
    open_.push_back(add(kind));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

 public:
  // Moves the nodes into the document, numbered in the order made (the
  // rule converter follows children only).
  void finish() {
    for (auto& node : nodes_) {
      node->order = document_.nodes.size();
      document_.nodes.push_back(std::move(node));
    }
  }

 private:
  yaml::Document& document_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::vector<Node*> open_;
  std::string error_;
};

// "line N: words" without its line.
std::string withoutLine(const std::string& entry) {
  if (entry.rfind("line ", 0) == 0) {
    const std::size_t colon = entry.find(": ");
    if (colon != std::string::npos) return entry.substr(colon + 2);
  }
  return entry;
}

}  // namespace

Result<std::vector<Scenario>> scenariosFromJson(std::string_view text, bool list) {
  yaml::Document document;
  NodeBuilder builder(document);
  const bool read = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  builder.finish();
  if (!read || document.root == nullptr) {
    return Error{builder.error().empty() ? std::string("not JSON") : builder.error()};
  }
  const Node* root = document.root;
  // One rule is read as a list of one, so that it meets the same checks.
  Node single;
  if (!list) {
    if (root->kind != Kind::Mapping) return Error{"a rule is a JSON object"};
    single.kind = Kind::Sequence;
    single.line = 1;
    single.children.push_back(root);
    root = &single;
  } else if (root->kind != Kind::Sequence) {
    return Error{"rules are a JSON array of objects"};
  }
  std::vector<std::string> errors;
  std::vector<Scenario> rules = convertScenarios(*root, errors);
  if (!errors.empty()) {
    std::string message;
    for (const std::string& e : errors) message += (message.empty() ? "" : "; ") + withoutLine(e);
    return Error{message};
  }
  return rules;
}

}  // namespace tavrin::domain
