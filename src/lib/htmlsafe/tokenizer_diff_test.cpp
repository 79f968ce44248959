// Our tokenizer against html5lib's on fuzzed input: the same tokens (kinds,
// names, attributes, texts) in the same places. Boundaries matter most here:
// comments, doctypes and raw text are copied as raw source by the sanitiser.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/htmlsafe/tokenizer.h"

namespace tavmo::htmlsafe {
namespace {

nlohmann::json ours(const std::string& s) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& t : Tokenize(s)) {
    static const char* kinds[] = {"text", "start", "end", "comment", "doctype"};
    if (t.kind == Token::Text && !out.empty() && out.back()[0] == "text") {
      out.back()[3] = out.back()[3].get<std::string>() + t.data;
      continue;
    }
    nlohmann::json attrs = nlohmann::json::array();
    for (const auto& [k, v] : t.attrs) attrs.push_back({k, v});
    out.push_back({kinds[t.kind], t.kind == Token::Text || t.kind == Token::Comment ? "" : t.name, attrs,
                   t.kind == Token::Text || t.kind == Token::Comment ? t.data : "",
                   t.kind == Token::StartTag && t.self_closing});
  }
  return out;
}

TEST(TokenizerDiff, FuzzedInputMatchesHtml5lib) {
  if (std::system("/usr/bin/python3 -c 'import html5lib' 2>/dev/null") != 0)
    GTEST_SKIP() << "python3-html5lib is not installed (scripts/deps.sh installs it)";
  const char* pieces[] = {"<", ">", "/", "!", "-", "--", "?", "'", "\"", "=", " ", "\t", "\n", "a", "b", "p",
                          "x", "script", "style", "title", "textarea", "svg", "math", "div", "<!--", "-->", "--!>",
                          "<!-->", "<!--->", "<!DOCTYPE", "doctype", "PUBLIC", "&amp;", "&", "#", "#x", "41", ";",
                          "&lt", "&notin", "[CDATA[", "]]>", "</", "<?", "<script>", "</script>", "<style>",
                          "</style>", "<title>", "</title>", "<svg>", "</svg>", "<!", "<p>", "</p", "=x", "é"};
  std::mt19937 rng(20261218);
  std::vector<std::string> inputs;
  for (int n = 0; n < 4000; ++n) {
    std::string s;
    int len = 1 + static_cast<int>(rng() % 24);
    for (int k = 0; k < len; ++k) s += pieces[rng() % (sizeof pieces / sizeof *pieces)];
    inputs.push_back(s);
  }
  auto dir = std::filesystem::temp_directory_path() / ("htmlsafe-diff-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "in.json") << nlohmann::json(inputs).dump();
  std::string script = (std::filesystem::path(__FILE__).parent_path() / "html5lib_tokens.py").string();
  std::string cmd = "/usr/bin/python3 " + script + " " + (dir / "in.json").string();
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[65536];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
  ASSERT_EQ(::pclose(p), 0);
  std::filesystem::remove_all(dir);
  auto want = nlohmann::json::parse(out, nullptr, false);
  ASSERT_TRUE(want.is_array() && want.size() == inputs.size());
  int differ = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    auto mine = ours(inputs[i]);
    if (mine != want[i] && ++differ <= 5)
      ADD_FAILURE() << "input: " << nlohmann::json(inputs[i]).dump() << "\nours:     " << mine.dump()
                    << "\nhtml5lib: " << want[i].dump();
  }
  EXPECT_EQ(differ, 0);
}

}  // namespace
}  // namespace tavmo::htmlsafe
