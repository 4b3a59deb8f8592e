#include "domain/config.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "domain/yaml_node.h"
#include "platform/platform.h"
#include "support/endpoint.h"
#include "support/url.h"

namespace tavrin::domain {
namespace {

using yaml::Kind;
using yaml::Node;
using yaml::Tag;

using Member = std::variant<std::string Config::*, bool Config::*, std::int64_t Config::*,
                            std::vector<std::string> Config::*, std::vector<Scenario> Config::*>;

struct Field {
  std::string_view key;
  Member member;
  // For a text that must have a form (a list's every item): the reason a
  // value is refused, or nothing when it is fine. The empty text always
  // stands for the default of a text.
  std::optional<std::string> (*check)(std::string_view) = nullptr;
  std::string_view fallback = {};  // value of an empty text
};

// The control API's address: a form parseEndpoint takes.
std::optional<std::string> endpointProblem(std::string_view text) {
  if (text.empty()) return std::nullopt;
  Result<web::Endpoint> at = web::parseEndpoint(text);
  if (at) return std::nullopt;
  return at.error().message;
}

// A name the control API may be asked for: what a Host header gives.
std::optional<std::string> hostHeaderProblem(std::string_view text) {
  if (std::optional<std::string> problem = url::hostProblem(text)) return problem;
  Result<web::HostPort> host = web::parseHost(text);
  if (host) return std::nullopt;
  return host.error().message;
}

const std::array<Field, 28> kFields = {{
    {"url", &Config::Url},
    {"port", &Config::Port},
    {"tid", &Config::Tid},
    {"mid", &Config::Mid},
    {"token", &Config::Token},
    {"failAmount", &Config::FailAmount},
    {"posErrorAmount", &Config::PosErrorAmount},
    {"card", &Config::Card},
    {"batch", &Config::Batch},
    {"resendEnabled", &Config::ResendEnabled},
    {"preloadMenu", &Config::PreloadMenu},
    {"apiUrl", &Config::ApiUrl},
    {"fhmUrl", &Config::FhmUrl},
    {"fhmPort", &Config::FhmPort},
    {"acqId", &Config::AcqId},
    {"ecrNumber", &Config::EcrNumber},
    {"protocolVersion", &Config::ProtocolVersion},
    {"aadeFhmMacKeyUrl", &Config::AadeFhmMacKeyUrl},
    {"aadeFhmMacKeyApiKey", &Config::AadeFhmMacKeyApiKey},
    {"fhmMan", &Config::FhmMan},
    {"taxId", &Config::TaxId},
    {"fhmResultTimeout", &Config::FhmResultTimeout},
    {"fhmResendMaxAttempts", &Config::FhmResendMaxAttempts},
    {"irisBankHost", &Config::IrisBankHost, url::hostProblem, kDefaultIrisBankHost},
    {"scenarios", &Config::Scenarios},
    {"control", &Config::Control, endpointProblem},
    {"controlToken", &Config::ControlToken},
    {"controlHosts", &Config::ControlHosts, hostHeaderProblem},
}};

constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(kFields)>;

// Index into kFields of a key written exactly as the table has it, or -1.
int fieldIndex(std::string_view key) {
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (kFields[i].key == key) return static_cast<int>(i);
  }
  return -1;
}

// Conversion of one value by the type of its field. Collects a type error
// instead of failing so that every offending value gets reported.
class Converter {
 public:
  Converter(Config& config, std::vector<std::string>& errors)
      : config_(config), errors_(errors) {}

  void operator()(std::string Config::*member, const Node& node, const Field& field) {
    yaml::Resolved r = yaml::resolve(node);
    if (r.tag == Tag::Seq || r.tag == Tag::Map) return fail(node, r.tag, "string");
    // Anything else is kept as written: 10.00 stays 10.00, yes stays yes.
    std::string text = r.tag == Tag::Null ? std::string() : node.value;
    if (text.empty() && !field.fallback.empty()) text = field.fallback;
    if (field.check != nullptr) {
      if (std::optional<std::string> problem = field.check(text)) {
        errors_.push_back("line " + std::to_string(node.line) + ": " +
                          std::string(field.key) + " `" + text + "` holds " + *problem);
        return;
      }
    }
    config_.*member = std::move(text);
  }

  void operator()(std::vector<std::string> Config::*member, const Node& node, const Field& field) {
    yaml::Resolved r = yaml::resolve(node);
    if (r.tag == Tag::Null) {
      config_.*member = {};
      return;
    }
    if (r.tag != Tag::Seq) return fail(node, r.tag, "[]string");
    std::vector<std::string> items;
    for (const Node* item : node.children) {
      yaml::Resolved ri = yaml::resolve(*item);
      if (ri.tag == Tag::Seq || ri.tag == Tag::Map) {
        fail(*item, ri.tag, "string");
        continue;
      }
      std::string text = ri.tag == Tag::Null ? std::string() : item->value;
      if (field.check != nullptr) {
        if (std::optional<std::string> problem = field.check(text)) {
          errors_.push_back("line " + std::to_string(item->line) + ": " +
                            std::string(field.key) + " `" + text + "` holds " + *problem);
          continue;
        }
      }
      items.push_back(std::move(text));
    }
    config_.*member = std::move(items);
  }

  void operator()(std::vector<Scenario> Config::*member, const Node& node, const Field&) {
    config_.*member = convertScenarios(node, errors_);
  }

  void operator()(bool Config::*member, const Node& node, const Field&) {
    yaml::Resolved r = yaml::resolve(node);
    if (r.tag == Tag::Bool || r.tag == Tag::Null) {
      config_.*member = r.truth;
    } else {
      fail(node, r.tag, "bool");
    }
  }

  void operator()(std::int64_t Config::*member, const Node& node, const Field&) {
    yaml::Resolved r = yaml::resolve(node);
    if (r.tag == Tag::Null) {
      config_.*member = 0;
    } else if (r.integral) {
      if (r.wholeFits) {
        config_.*member = r.whole;
      } else {
        fail(node, r.tag, "int64");
      }
    } else if (r.tag == Tag::Float && r.real >= -0x1p63 && r.real < 0x1p63) {
      // Truncates toward zero; the range test also turns NaN away.
      config_.*member = static_cast<std::int64_t>(r.real);
    } else {
      fail(node, r.tag, "int64");
    }
  }

 private:
  void fail(const Node& node, Tag tag, std::string_view into) {
    errors_.push_back(yaml::typeError(node, tag, into));
  }

  Config& config_;
  std::vector<std::string>& errors_;
};

void convert(std::size_t field, const Node& value, Converter& converter) {
  std::visit([&](auto member) { converter(member, value, kFields[field]); },
             kFields[field].member);
}

// The values of the known keys that one mapping provides: (field, value).
using Table = std::vector<std::pair<std::size_t, const Node*>>;

// Calls `use` for each mapping that a merge value names: the mapping
// itself, or each item of a sequence of mappings, earliest first. Returns
// false when the value holds anything else.
template <class Use>
bool forEachMergeSource(const Node& value, Use&& use) {
  if (value.kind == Kind::Mapping) {
    use(value);
    return true;
  }
  if (value.kind != Kind::Sequence) return false;
  bool valid = true;
  for (const Node* item : value.children) {
    if (item->kind == Kind::Mapping) {
      use(*item);
    } else {
      valid = false;
    }
  }
  return valid;
}

// Merge keys follow YAML 1.1: the mapping's own keys win over merged
// ones, and among merged mappings the earliest wins.
Table knownValues(const Node& mapping, const std::vector<Table>& tables) {
  std::array<const Node*, kFieldCount> own{};
  std::array<const Node*, kFieldCount> merged{};
  const auto& children = mapping.children;
  for (std::size_t i = 0; i + 1 < children.size(); i += 2) {
    const Node& key = *children[i];
    if (key.kind != Kind::Scalar) continue;
    if (yaml::isMergeKey(key)) {
      forEachMergeSource(*children[i + 1], [&](const Node& source) {
        for (const auto& [field, value] : tables[source.order]) {
          if (merged[field] == nullptr) merged[field] = value;
        }
      });
    } else if (int field = fieldIndex(key.value); field >= 0) {
      own[static_cast<std::size_t>(field)] = children[i + 1];
    }
  }
  Table table;
  for (std::size_t field = 0; field < kFieldCount; ++field) {
    const Node* value = own[field] != nullptr ? own[field] : merged[field];
    if (value != nullptr) table.emplace_back(field, value);
  }
  return table;
}

// Nodes come in completion order, so every mapping that a merge can name
// already has its table when a later mapping needs it: no recursion, and
// each mapping is looked at once however often it is merged.
std::vector<Table> knownValuesOfAll(const yaml::Document& document) {
  std::vector<Table> tables(document.nodes.size());
  for (const auto& node : document.nodes) {
    if (node->kind == Kind::Mapping) tables[node->order] = knownValues(*node, tables);
  }
  return tables;
}

Result<Config> fromMapping(const Node& top, const yaml::Document& document) {
  Config config;
  std::vector<std::string> errors;
  Converter converter(config, errors);
  const auto& children = top.children;

  std::array<bool, kFieldCount> explicitKey{};
  bool hasMerge = false;
  for (std::size_t i = 0; i + 1 < children.size(); i += 2) {
    const Node& key = *children[i];
    if (key.kind != Kind::Scalar) continue;
    if (yaml::isMergeKey(key)) {
      hasMerge = true;
    } else if (int field = fieldIndex(key.value); field >= 0) {
      explicitKey[static_cast<std::size_t>(field)] = true;
    }
  }
  std::vector<Table> tables;
  if (hasMerge) tables = knownValuesOfAll(document);

  // Every written value is converted, also one that a later duplicate
  // replaces, so that each wrong value in the file is reported.
  std::array<bool, kFieldCount> mergedKey{};
  for (std::size_t i = 0; i + 1 < children.size(); i += 2) {
    const Node& key = *children[i];
    const Node& value = *children[i + 1];
    if (key.kind != Kind::Scalar) continue;
    if (yaml::isMergeKey(key)) {
      bool valid = forEachMergeSource(value, [&](const Node& source) {
        for (const auto& [field, merged] : tables[source.order]) {
          if (explicitKey[field] || mergedKey[field]) continue;
          mergedKey[field] = true;
          convert(field, *merged, converter);
        }
      });
      if (!valid) {
        errors.push_back("line " + std::to_string(value.line) +
                         ": map merge requires map or sequence of maps as the value");
      }
    } else if (int field = fieldIndex(key.value); field >= 0) {
      convert(static_cast<std::size_t>(field), value, converter);
    }
  }

  // Only this machine may steer the terminal without a token: neither an
  // address others reach nor a name they would use (through a proxy, say).
  if (!config.Control.empty() && config.ControlToken.empty()) {
    auto lineOf = [&](std::string_view key) {
      int line = top.line;
      for (std::size_t i = 0; i + 1 < children.size(); i += 2) {
        if (children[i]->kind == Kind::Scalar && children[i]->value == key) {
          line = children[i + 1]->line;
        }
      }
      return std::to_string(line);
    };
    Result<web::Endpoint> at = web::parseEndpoint(config.Control);
    if (at && !web::isLoopback(at.value().host)) {
      errors.push_back("line " + lineOf("control") + ": control `" + config.Control +
                       "` is not a loopback address: set controlToken too");
    }
    if (!config.ControlHosts.empty()) {
      errors.push_back("line " + lineOf("controlHosts") +
                       ": controlHosts lets other names in: set controlToken too");
    }
  }
  if (errors.empty()) return config;
  std::string message = "yaml: unmarshal errors:";
  for (const std::string& entry : errors) message += "\n  " + entry;
  return Error{message};
}

Result<std::string> readWholeFile(const char* name) {
  std::FILE* raw = std::fopen(name, "rb");
  if (raw == nullptr) {
    int code = errno;
    return Error{std::string("open ") + name + ": " + platform::systemErrorText(code)};
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(raw, &std::fclose);
  std::string data;
  char buffer[16 * 1024];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
    data.append(buffer, n);
  }
  if (std::ferror(file.get())) {
    int code = errno;
    return Error{std::string("read ") + name + ": " + platform::systemErrorText(code)};
  }
  return data;
}

}  // namespace

Result<Config> parseConfig(std::string_view yaml) {
  Result<yaml::Document> document = yaml::parseFirstDocument(yaml);
  if (!document) return document.error();
  const Node* root = document.value().root;
  if (root == nullptr) return Config{};
  Tag tag = yaml::resolve(*root).tag;
  if (tag == Tag::Null) return Config{};
  if (root->kind != Kind::Mapping) {
    return Error{"yaml: unmarshal errors:\n  " + yaml::typeError(*root, tag, "Config")};
  }
  return fromMapping(*root, document.value());
}

Status readConfig(Config& config) {
  Result<std::string> text = readWholeFile("config.yaml");
  if (!text) return Error{"Failed to read YAML file: " + text.error().message};
  Result<Config> parsed = parseConfig(text.value());
  if (!parsed) return Error{"Failed to unmarshal YAML: " + parsed.error().message};
  config = std::move(parsed).value();
  return {};
}

}  // namespace tavrin::domain
