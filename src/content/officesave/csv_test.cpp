#include "content/officesave/csv.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>

#include "content/officesave/encodings.h"

namespace tavmo::officesave {
namespace {

using Records = std::vector<std::vector<std::string>>;

Records readAll(std::string_view text, char comma) {
  Records out;
  csvReader r(text, comma);
  while (!r.done()) {
    auto rec = r.next();
    std::vector<std::string> vals;
    for (const auto& f : rec.fields) vals.emplace_back(f.val);
    out.push_back(vals);
  }
  return out;
}

TEST(SniffCSV, Dialects) {
  struct Case {
    std::string data;
    CSVDialect want;
  };
  std::string utf16 = "\xFF\xFE" + encodeUTF16("a;b;c\r\n1;2;3\r\n", false);
  std::string utf16be = encodeUTF16("x\ty\nz\tw\n", true);
  std::string lines50;
  for (int i = 0; i < 50; ++i) lines50 += "a;b\n";
  lines50 += "a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,q,r,s,t,u,v,w,x,y,z,a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,q,r,s,t,u,v,w,x,y,z\n";
  for (const Case& c : {
           Case{"a;b;c\r\n1;2;3\r\n", {';', false, true, true, ""}},
           Case{utf16, {';', true, true, false, "utf-16le"}},
           Case{utf16be, {'\t', false, false, false, "utf-16be"}},
           Case{"", {',', false, false, true, ""}},
           Case{"a;b;c\nd;e;f\n", {';', false, false, true, ""}},
           Case{"a,b;c\nd,e;f\n", {',', false, false, true, ""}},
           Case{"a;b;c\nd;e\n", {';', false, false, true, ""}},
           Case{"\"a,b\";c\n\"d,e\";f\n", {';', false, false, true, ""}},
           Case{lines50, {';', false, false, true, ""}},
           Case{"\xEF\xBB\xBFname|value\r\nx|\xE2\x82", {'|', true, true, true, ""}},
           Case{"name;city\nAy\xFE" "e;\xDDzmir\n", {';', false, false, false, "windows-1254"}},
           Case{"\nx,y\r\n", {',', false, false, true, ""}},
       }) {
    EXPECT_EQ(SniffCSV(c.data), c.want) << c.data;
  }
}

TEST(SniffCSV, TrimPartialRuneCutsOnlyAValidBeginning) {
  struct Case {
    std::string in;
    size_t keep;
  };
  for (const Case& c : {Case{"ab\xE2\x82", 2}, Case{"ab\xE2", 2}, Case{"ab\xF0\x9F\x98", 2}, Case{"ab\xE2\x82\xAC", 5},
                        Case{"ab", 2}, Case{"ab\xE0\x80", 4}, Case{"ab\xED\xA0", 4}, Case{"ab\xC0", 3},
                        Case{"\x80\x80\x80\x80", 4}, Case{"", 0}}) {
    EXPECT_EQ(trimPartialRune(c.in).size(), c.keep) << c.in;
  }
}

TEST(CSVReader, FieldsRawAndValues) {
  struct Field {
    std::string raw, val;
  };
  struct Case {
    std::string text;
    std::vector<std::vector<Field>> records;
    std::vector<int> terms;
  };
  for (const Case& c : {
           Case{"\"a\"\"b\",c\r\n", {{{"\"a\"\"b\"", "a\"b"}, {"c", "c"}}}, {2}},
           Case{"\"ab\"cd,e", {{{"\"ab\"cd", "abcd"}, {"e", "e"}}}, {0}},
           Case{"x\r,y\r", {{{"x\r", "x\r"}, {"y\r", "y"}}}, {0}},
           Case{"a\rb\n", {{{"a\rb", "a\rb"}}}, {1}},
           Case{"\"multi\nline\",2\nnext\n", {{{"\"multi\nline\"", "multi\nline"}, {"2", "2"}}, {{"next", "next"}}}, {1, 1}},
           Case{"\"open,quote\nto end", {{{"\"open,quote\nto end", "open,quote\nto end"}}}, {0}},
           Case{"\"q\"\r\r\n", {{{"\"q\"\r", "q"}}}, {2}},
           Case{"a,\n,b\n", {{{"a", "a"}, {"", ""}}, {{"", ""}, {"b", "b"}}}, {1, 1}},
       }) {
    csvReader r(c.text, ',');
    for (size_t k = 0; k < c.records.size(); ++k) {
      ASSERT_FALSE(r.done()) << c.text;
      size_t start = r.pos();
      auto rec = r.next();
      ASSERT_EQ(rec.fields.size(), c.records[k].size()) << c.text;
      std::string joined;
      for (size_t i = 0; i < rec.fields.size(); ++i) {
        EXPECT_EQ(rec.fields[i].raw, c.records[k][i].raw) << c.text;
        EXPECT_EQ(rec.fields[i].val, c.records[k][i].val) << c.text;
        joined += (i ? "," : "") + std::string(rec.fields[i].raw);
      }
      EXPECT_EQ(rec.term, c.terms[k]) << c.text;
      EXPECT_EQ(c.text.substr(start, rec.end - start), joined) << "the raw bytes cover the record: " << c.text;
    }
    EXPECT_TRUE(r.done()) << c.text;
  }
}

TEST(CSVWrite, QuotingAndRewrite) {
  struct Case {
    std::string value, written;
  };
  for (const Case& c : {Case{" spaced ", " spaced "}, Case{"a;b", "\"a;b\""}, Case{"say \"hi\"", "\"say \"\"hi\"\"\""},
                        Case{"two\nlines", "\"two\nlines\""}, Case{"cr\r", "\"cr\r\""}, Case{"a,b", "a,b"}}) {
    std::string out;
    writeCSVField(out, c.value, ';');
    EXPECT_EQ(out, c.written) << c.value;
  }
  EXPECT_EQ(rewriteCSV("a;\"b\"\r\nc;d", ';', ',', false), "a,b\nc,d");
  EXPECT_EQ(rewriteCSV("\xEF\xBB\xBFx,y\nz,w\n", ',', 0, false), "x,y\nz,w\n") << "unchanged but for the mark";
  EXPECT_EQ(rewriteCSV("x,y\nz,w\n", ',', ',', true), "x,y\r\nz,w\r\n");
  EXPECT_EQ(rewriteCSV("\"a,1\";b\n", ';', ',', false), "\"a,1\",b\n");
}

// Random CSV texts of 10,000 records: our reader's values equal those of
// Python's csv module, and what writeCSVField writes Python reads back as
// the same values.
TEST(CSVReader, SameValuesAsPythonsReader) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  std::mt19937 rng(20261218);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::vector<std::string> pieces{"a", "b", "z", "0", "42", " ", "ü", "€", "x y", "\"", ",", ";", "\t", "\n",
                                        "\r\n", "\r", "\"\"", "é"};
  for (char comma : {',', ';', '\t'}) {
    std::string text, written;
    Records want;
    for (int r = 0; r < 10000; ++r) {
      int fields = 1 + pick(5);
      std::vector<std::string> vals;
      for (int f = 0; f < fields; ++f) {
        // A quoted field may hold anything; an unquoted one no delimiter,
        // quote at its start, CR or LF.
        bool quoted = pick(3) == 0;
        std::string raw, val;
        int n = pick(5);
        for (int k = 0; k < n; ++k) {
          const std::string& p = pieces[pick(static_cast<int>(pieces.size()))];
          if (!quoted && (p.find_first_of("\r\n\"") != std::string::npos || p.find(comma) != std::string::npos))
            continue;
          val += p;
        }
        if (f == 0 && fields == 1 && val.empty()) val = "e";  // Python reads an empty line as no fields
        if (quoted) {
          raw = "\"";
          for (char c : val) raw += c == '"' ? std::string("\"\"") : std::string(1, c);
          raw += "\"";
        } else {
          raw = val;
        }
        text += (f ? std::string(1, comma) : "") + raw;
        if (f) written.push_back(comma);
        writeCSVField(written, val, comma);
        vals.push_back(val);
      }
      std::string end = pick(2) ? "\n" : "\r\n";
      text += end;
      written += end;
      want.push_back(vals);
    }
    ASSERT_EQ(readAll(text, comma), want) << "our reader, delimiter " << int(comma);

    char dir[] = "/tmp/officesave-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    std::string d = dir;
    for (const auto& [name, body] : {std::pair<std::string, std::string>{"read.csv", text}, {"written.csv", written}}) {
      std::ofstream(d + "/" + name, std::ios::binary) << body;
      std::string cmd = "/usr/bin/python3 -c 'import csv,json,sys\n"
                        "f=open(sys.argv[1],newline=\"\",encoding=\"utf-8\")\n"
                        "print(json.dumps(list(csv.reader(f,delimiter=chr(int(sys.argv[2]))))))' " +
                        d + "/" + name + " " + std::to_string(int(comma)) + " > " + d + "/out.json";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
      std::ifstream in(d + "/out.json");
      std::stringstream ss;
      ss << in.rdbuf();
      auto j = nlohmann::json::parse(ss.str());
      Records python = j.get<Records>();
      EXPECT_EQ(python, want) << name << ", delimiter " << int(comma);
      EXPECT_EQ(readAll(body, comma), want) << name;
    }
    std::system(("rm -rf " + d).c_str());
  }
}

}  // namespace
}  // namespace tavmo::officesave
