/*
 * Builds the list of terminal identities, either by incrementing a decimal suffix or by parsing
 * CSV text, then picks one shard's share and lays an identity over a config. Both builders start
 * from the configured identity, so a field that nothing sets keeps its configured value. CSV text
 * is first split into rows that remember their starting line; the header then maps positions to
 * members, and later rows are written through that map. The first input error ends the work and no
 * partial list is returned.
 */
#include "fleet/terminals.h"

#include <array>
#include <map>
#include <optional>

namespace tavrin::fleet {
namespace {

using Column = std::string Terminal::*;

struct Named {
  std::string_view name;
  Column column;
};

// Header names must match these exactly, letter case and spaces included.
constexpr std::array<Named, 5> kColumns = {{
    {"tid", &Terminal::Tid},
    {"mid", &Terminal::Mid},
    {"token", &Terminal::Token},
    {"card", &Terminal::Card},
    {"batch", &Terminal::Batch},
}};

// Filled by position, so the order must follow Terminal's members: all are strings, and a swap
// would still compile.
Terminal configured(const domain::Config& config) {
  return {config.Tid, config.Mid, config.Token, config.Card, config.Batch};
}

Error atLine(std::size_t line, const std::string& text) {
  return Error{"line " + std::to_string(line) + ": " + text};
}

// Splits CSV text into rows of fields, each row with the line it starts on.
struct Row {
  std::size_t line;
  std::vector<std::string> fields;
};

// Each outer pass reads one row, each inner pass one field. The row a,"b""c", gives three fields:
// a, b"c and an empty one after the last comma.
Result<std::vector<Row>> splitCsv(std::string_view text) {
  std::vector<Row> rows;
  std::size_t line = 1;
  std::size_t i = 0;
  // A byte-order mark some editors write first.
  if (text.starts_with("\xEF\xBB\xBF")) i = 3;
  while (i < text.size()) {
    Row row{line, {}};
    std::string field;
    bool endOfRow = false;
    // Tells a blank line from a row. Both yield at least one field, but a blank line has no quote,
    // comma or character to set this, so it is dropped; a line holding just "" is kept.
    bool anything = false;
    while (!endOfRow) {
      if (i < text.size() && text[i] == '"') {
        anything = true;
        // Line breaks inside quotes advance `line`, so the opening line is kept for the error.
        std::size_t opened = line;
        ++i;
        for (;;) {
          if (i >= text.size()) return atLine(opened, "a quoted field is not closed");
          char c = text[i++];
          if (c == '"') {
            if (i < text.size() && text[i] == '"') {
              field.push_back('"');
              ++i;
              continue;
            }
            break;
          }
          if (c == '\n') ++line;
          field.push_back(c);
        }
        if (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r') {
          return atLine(line, "text after a quoted field");
        }
      }
      while (i < text.size() && text[i] != ',' && text[i] != '\n') {
        // A carriage return is dropped only before a line feed or at the end of the text;
        // elsewhere it is data.
        if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] == '\n')) {
          ++i;
          continue;
        }
        if (text[i] == '"') return atLine(line, "a quote inside an unquoted field");
        field.push_back(text[i++]);
        anything = true;
      }
      row.fields.push_back(std::move(field));
      field.clear();
      if (i < text.size() && text[i] == ',') {
        anything = true;
        ++i;
        continue;
      }
      endOfRow = true;
      if (i < text.size()) {
        ++i;  // the line end
        ++line;
      }
    }
    if (anything) rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

Result<std::vector<Terminal>> countedTerminals(const domain::Config& config, std::size_t count) {
  if (count == 0) return Error{"-count must be at least 1"};
  const std::string& tid = config.Tid;
  std::size_t digits = 0;
  while (digits < tid.size() && tid[tid.size() - 1 - digits] >= '0' &&
         tid[tid.size() - 1 - digits] <= '9') {
    ++digits;
  }
  if (digits == 0) {
    return Error{"tid \"" + tid + "\" does not end in a number to count up from"};
  }
  const std::string prefix = tid.substr(0, tid.size() - digits);
  // Counted as decimal text, so that no width of number can overflow.
  std::string number = tid.substr(tid.size() - digits);
  std::vector<Terminal> terminals;
  terminals.reserve(count);
  Terminal terminal = configured(config);
  for (std::size_t i = 0; i < count; ++i) {
    // Used before it is incremented, so the first terminal keeps the configured tid.
    terminal.Tid = prefix + number;
    terminals.push_back(terminal);
    // Adds one with carry: trailing nines become zeros and the digit before them goes up, so 0199
    // becomes 0200. When all were nines, 99 becomes 00 and then 100.
    std::size_t at = number.size();
    while (at > 0 && number[at - 1] == '9') number[--at] = '0';
    if (at == 0) {
      number.insert(number.begin(), '1');
    } else {
      ++number[at - 1];
    }
  }
  return terminals;
}

Result<std::vector<Terminal>> terminalsFromCsv(std::string_view text,
                                               const domain::Config& config) {
  Result<std::vector<Row>> split = splitCsv(text);
  if (!split) return split.error();
  const std::vector<Row>& rows = split.value();
  if (rows.empty()) return Error{"the terminals file is empty"};

  std::vector<Column> columns;
  for (const std::string& name : rows[0].fields) {
    std::optional<Column> found;
    for (const Named& n : kColumns) {
      if (n.name == name) found = n.column;
    }
    if (!found) {
      return atLine(rows[0].line, "unknown column \"" + name +
                                      "\" (the columns are tid, mid, token, card and batch)");
    }
    for (Column c : columns) {
      if (c == *found) return atLine(rows[0].line, "column \"" + name + "\" appears twice");
    }
    columns.push_back(*found);
  }

  std::vector<Terminal> terminals;
  std::map<std::string, std::size_t> seen;  // tid -> line
  for (std::size_t r = 1; r < rows.size(); ++r) {
    const Row& row = rows[r];
    // Equal widths keep the indexing of row.fields below in range.
    if (row.fields.size() != columns.size()) {
      return atLine(row.line, std::to_string(row.fields.size()) + " fields where the header has " +
                                  std::to_string(columns.size()));
    }
    Terminal terminal = configured(config);
    for (std::size_t c = 0; c < columns.size(); ++c) terminal.*columns[c] = row.fields[c];
    // Without a tid column every row has the configured tid, so a second row fails here. A failed
    // emplace leaves the earlier entry, whose line the error names.
    auto [it, fresh] = seen.emplace(terminal.Tid, row.line);
    if (!fresh) {
      return atLine(row.line, "tid \"" + terminal.Tid + "\" is already on line " +
                                  std::to_string(it->second));
    }
    terminals.push_back(std::move(terminal));
  }
  if (terminals.empty()) return atLine(rows[0].line, "no terminal after the header");
  return terminals;
}

// n must be at least 1, or the loop would not advance. With five terminals, k = 1 and n = 2 give
// positions 1 and 3; a k past the end gives an empty list.
std::vector<Terminal> shardOf(const std::vector<Terminal>& all, std::size_t k, std::size_t n) {
  std::vector<Terminal> mine;
  for (std::size_t i = k; i < all.size(); i += n) mine.push_back(all[i]);
  return mine;
}

// Works on a copy, leaving the shared config unchanged.
domain::Config configFor(const domain::Config& config, const Terminal& terminal) {
  domain::Config c = config;
  c.Tid = terminal.Tid;
  c.Mid = terminal.Mid;
  c.Token = terminal.Token;
  c.Card = terminal.Card;
  c.Batch = terminal.Batch;
  return c;
}

}  // namespace tavrin::fleet
