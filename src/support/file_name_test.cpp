#include "support/file_name.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

namespace tavrin::file_name {
namespace {

// How a file system that ignores letter case compares names.
std::string folded(std::string name) {
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

TEST(FileNameTest, NamesOfShortTexts) {
  const struct {
    std::string text;
    std::string name;
  } cases[] = {
      // Upper-case letters and digits, the usual tid: as it is.
      {"T0000001", "T0000001.log"},
      {"POS-98_A~1", "POS-98_A~1.log"},
      {"12345678", "12345678.log"},
      // Lower-case letters: the case of every letter follows the "+".
      {"T1", "T1.log"},
      {"t1", "t1+l.log"},
      {"AB", "AB.log"},
      {"aB", "aB+lu.log"},
      {"Ab", "Ab+ul.log"},
      {"ab", "ab+ll.log"},
      {"pos-001", "pos-001+lll.log"},
      // Devices of Windows, with or without an extension, in any case.
      {"CON", "CO%4E.log"},
      {"con", "co%6E+lll.log"},
      {"Con.txt", "Co%6E.txt+ulllll.log"},
      {"PRN", "PR%4E.log"},
      {"AUX.", "AU%58..log"},
      {"nul.tar.gz", "nu%6C.tar.gz+llllllll.log"},
      {"COM1", "COM%31.log"},
      {"com0", "com%30+lll.log"},
      {"LPT9.X", "LPT%39.X.log"},
      // Not devices: longer, shorter, or the name after a dot.
      {"COM10", "COM10.log"},
      {"COM", "COM.log"},
      {"CONSOLE", "CONSOLE.log"},
      {"X.CON", "X.CON.log"},
      {"CO%4E", "CO%254E.log"},
      // Dots, separators and everything else a path could make of it.
      {".", "%2E.log"},
      {"..", "%2E%2E.log"},
      {"...", "....log"},
      {".T1", ".T1.log"},
      {"T/1", "T%2F1.log"},
      {"..\\..\\T1", "..%5C..%5CT1.log"},
      {"T 1:2*?", "T%201%3A2%2A%3F.log"},
      {"T+1", "T%2B1.log"},
      {"T\xC3\xA9", "T%C3%A9.log"},
      // Nothing at all.
      {"", "+.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(portable(c.text, ".log"), c.name);
  }
}

TEST(FileNameTest, LongNamesEndInAHashOfTheText) {
  const std::regex hashed("[^+]*\\+[0-9A-F]{16}\\.log");
  const std::string longest(kLongest - 4, 'A');  // with ".log", just fits
  EXPECT_EQ(portable(longest, ".log"), longest + ".log");
  const struct {
    std::string text;
    std::string kept;  // the beginning the name keeps
  } cases[] = {
      {longest + "A", std::string(107, 'A')},
      {std::string(300, 'A'), std::string(107, 'A')},
      {std::string(299, 'A') + "a", std::string(107, 'A')},
      // Short enough, but not with the case of every letter after it.
      {std::string(60, 'a') + std::string(10, '-'), std::string(60, 'a') + "----------"},
      // Never cut inside a %XX: 35 whole ones are 105 bytes.
      {std::string(100, '/'), [] {
         std::string s;
         for (int i = 0; i < 35; ++i) s += "%2F";
         return s;
       }()},
      {"A" + std::string(100, '/'), [] {
         std::string s = "A";
         for (int i = 0; i < 35; ++i) s += "%2F";
         return s;
       }()},
      {"AB" + std::string(100, '/'), [] {
         std::string s = "AB";
         for (int i = 0; i < 35; ++i) s += "%2F";
         return s;
       }()},
      {"CON." + std::string(200, 'X'), "CO%4E." + std::string(101, 'X')},
  };
  std::map<std::string, std::string> names;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string name = portable(c.text, ".log");
    EXPECT_LE(name.size(), kLongest);
    EXPECT_TRUE(std::regex_match(name, hashed)) << name;
    EXPECT_EQ(name.substr(0, name.find('+')), c.kept);
    EXPECT_EQ(portable(c.text, ".log"), name);  // the same every time
    names[folded(name)] = c.text;
  }
  EXPECT_EQ(names.size(), std::size(cases));
}

TEST(FileNameTest, DifferentTextsNeverShareANameIgnoringCase) {
  const std::vector<std::string> texts = {
      "T1", "t1", "T1+l", "t1+l", "T1+L", "aB", "Ab", "ab", "AB", "ab+lu", "CON", "con",
      "CO%4E", "co%6E", "CO", "CON.", "con.", "Con.txt", "CON.TXT", "", "+", "%2B", ".", "..",
      "%2E", "%2E%2E", "T/1", "T%2F1", "t%2f1", "~", "%7E",
      std::string(200, 'A'), std::string(200, 'a'), std::string(199, 'A') + "a",
      std::string(123, 'A') + "+", std::string(124, 'A'), std::string(125, 'A'),
  };
  std::map<std::string, std::string> seen;
  for (const std::string& text : texts) {
    const std::string name = portable(text, ".log");
    auto [it, fresh] = seen.emplace(folded(name), text);
    EXPECT_TRUE(fresh) << "\"" << text << "\" and \"" << it->second << "\" share " << name;
  }
}

}  // namespace
}  // namespace tavrin::file_name
