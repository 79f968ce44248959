// The standard tags and filters against the reference renderer of the dialect
// (tests/tmplref, run under node): the same source and data must give the
// same output.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/tmpl/tmpl.h"

namespace tavmo::tmpl {
namespace {

std::filesystem::path refDir() {
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path() / "tests" /
         "tmplref";
}

struct Case {
  const char* src;
  const char* data;  // JSON
  bool html = false;
};

// Runs the reference renderer on the cases; one JSON answer per case.
nlohmann::json reference(const std::vector<Case>& cases) {
  nlohmann::json in = nlohmann::json::array();
  for (const auto& c : cases) in.push_back({{"src", c.src}, {"data", nlohmann::json::parse(c.data)}, {"html", c.html}});
  auto tmp = std::filesystem::temp_directory_path() / ("tmplref-" + std::to_string(::getpid()) + ".json");
  std::ofstream(tmp) << in.dump();
  std::string cmd = "node " + (refDir() / "render.mjs").string() + " < " + tmp.string();
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = p ? ::pclose(p) : -1;
  std::filesystem::remove(tmp);
  EXPECT_EQ(rc, 0) << out;
  return nlohmann::json::parse(out, nullptr, false);
}

TEST(Oracle, StandardTagsAndFiltersAgree) {
  if (!std::filesystem::exists(refDir() / "node_modules" / "liquidjs"))
    GTEST_SKIP() << "the reference renderer is not installed (scripts/deps.sh installs tests/tmplref)";
  std::vector<Case> cases = {
      // Control flow.
      {"{% if a > 2 %}big{% elsif a == 2 %}two{% else %}small{% endif %}", R"({"a":2})"},
      {"{% unless a %}no{% else %}yes{% endunless %}", R"({"a":false})"},
      {"{% if true or false and false %}t{% else %}f{% endif %}", "{}"},
      {"{% if false and true or true %}t{% else %}f{% endif %}", "{}"},
      {"{% if s contains 'ell' %}c{% endif %}{% if l contains 2 %}d{% endif %}", R"({"s":"hello","l":[1,2]})"},
      {"{% if e == empty %}E{% endif %}{% if b == blank %}B{% endif %}{% if n == nil %}N{% endif %}",
       R"({"e":[],"b":"  ","n":null})"},
      {"{% case x %}{% when 1, 2 %}low{% when 3 or 4 %}mid{% else %}high{% endcase %}", R"({"x":4})"},
      {"{% case x %}{% when 'a' %}A{% endcase %}|", R"({"x":"b"})"},
      // Loops.
      {"{% for i in (1..5) limit:3 offset:1 %}{{ i }}{% unless forloop.last %},{% endunless %}{% endfor %}", "{}"},
      {"{% for i in l reversed %}{{ forloop.index }}:{{ i }}/{{ forloop.rindex0 }} {% endfor %}",
       R"({"l":["a","b","c"]})"},
      {"{% for i in l %}{% if i == 2 %}{% continue %}{% endif %}{% if i == 4 %}{% break %}{% endif %}{{ i }}{% endfor %}",
       R"({"l":[1,2,3,4,5]})"},
      {"{% for i in l %}x{% else %}none{% endfor %}", R"({"l":[]})"},
      {"{% for a in (1..2) %}{% for b in (1..2) %}{{ a }}{{ b }}{{ forloop.index0 }} {% endfor %}{% endfor %}",
       "{}"},
      {"{% for i in (3..1) %}x{% endfor %}|{% for i in (n..3) %}{{ i }}{% endfor %}", R"({"n":"1"})"},
      {"{% tablerow i in (1..5) cols:2 %}{{ i }}{% endtablerow %}", "{}"},
      {"{% tablerow i in l %}{{ tablerowloop.col }}{{ i }}{% endtablerow %}", R"({"l":["a","b"]})"},
      // Variables.
      {"{% assign x = 'a' | upcase %}{{ x }}{% capture y %}[{{ x }}]{% endcapture %}{{ y }}", "{}"},
      {"{% increment c %}{% increment c %}{% decrement d %}{% decrement d %}", "{}"},
      {"{{ o.a.b }}|{{ o['a'].b }}|{{ l[1] }}|{{ l[-1] }}|{{ l.size }}|{{ l.first }}|{{ l.last }}|{{ s.size }}",
       R"({"o":{"a":{"b":"deep"}},"l":[1,2,3],"s":"four"})"},
      {"{% raw %}{{ not }}{% endraw %}{% comment %}{{ gone }}{% endcomment %}{% # note %}x", "{}"},
      {"a  {{- 'b' -}}  c\n{%- if true -%}\n d \n{%- endif -%}  e", "{}"},
      {"{{ missing }}|{{ missing.deeper }}|{{ true }}|{{ nil }}|{{ 1.5 }}|{{ 2.0 }}|{{ -3 }}", "{}"},
      {"{% echo 'e' | append: '!' %}", "{}"},
      // Strings.
      {"{{ ' a b ' | strip }}|{{ ' a' | lstrip }}|{{ 'a ' | rstrip }}|{{ 'AbC' | downcase }}|{{ 'abc' | upcase }}",
       "{}"},
      {"{{ 'hELLO world' | capitalize }}|{{ 'a' | append: 'b' | prepend: 'c' }}", "{}"},
      {"{{ 'a-b-a' | replace: 'a', 'x' }}|{{ 'a-b-a' | replace_first: 'a', 'x' }}|"
       "{{ 'a-b-a' | replace_last: 'a', 'x' }}|{{ 'a-b-a' | remove: 'a' }}|{{ 'a-b-a' | remove_first: 'a' }}|"
       "{{ 'a-b-a' | remove_last: 'a' }}",
       "{}"},
      {"{{ 'hello' | slice: 1 }}|{{ 'hello' | slice: 1, 3 }}|{{ 'hello' | slice: -3, 2 }}|{{ 'hello' | size }}", "{}"},
      {"{{ 'a,b,,c,,' | split: ',' | join: '+' }}|{{ 'abc' | split: '' | join: ' ' }}", "{}"},
      {"{{ 'The quick brown fox jumps' | truncate: 12 }}|{{ 'short' | truncate: 12 }}|"
       "{{ 'abcdefgh' | truncate: 5, '!' }}|{{ 'one two three four' | truncatewords: 2 }}|"
       "{{ 'one two three' | truncatewords: 1, '~' }}",
       "{}"},
      {"{{ '<p>a<b>b</b></p><script>x</script>' | strip_html }}|{{ 'a\nb\r\nc' | strip_newlines }}", "{}"},
      {"{{ 'a b&c/d?é' | url_encode }}|{{ 'a+b%26c' | url_decode }}", "{}"},
      {"{{ '<a href=\"x\">&amp;</a>' | escape }}|{{ '&amp; & <' | escape_once }}", "{}"},
      {"{{ 'x\ny' | newline_to_br }}", "{}"},
      {"{{ v | default: 'd' }}|{{ e | default: 'd' }}|{{ f | default: 'd' }}|{{ f | default: 'd', allow_false: true }}"
       "|{{ z | default: 'd' }}",
       R"({"e":"","f":false,"z":0})"},
      // Numbers.
      {"{{ 10 | divided_by: 4 }}|{{ 10 | divided_by: 2 }}|{{ 7 | modulo: 3 }}|{{ 2 | times: 1.5 }}|"
       "{{ 4 | plus: '2' }}|{{ 4 | minus: 6 }}|{{ 1.25 | plus: 1 }}",
       "{}"},
      {"{{ 1.5 | round }}|{{ 2.345 | round: 2 }}|{{ 1.2 | ceil }}|{{ 1.8 | floor }}|{{ -4 | abs }}|"
       "{{ 3 | at_least: 5 }}|{{ 3 | at_most: 1 }}|{{ '3.7' | floor }}",
       "{}"},
      // Lists.
      {"{{ l | join: ', ' }}|{{ l | first }}|{{ l | last }}|{{ l | reverse | join }}|{{ l | size }}",
       R"({"l":["b","a","c"]})"},
      {"{{ l | sort | join }}|{{ m | sort_natural | join }}|{{ n | sort | join: ',' }}|{{ d | uniq | join }}",
       R"({"l":["b","a","c"],"m":["b","A","c"],"n":[10,2,33],"d":[1,1,2,1]})"},
      {"{{ p | map: 'name' | join }}|{{ p | where: 'on' | map: 'name' | join }}|"
       "{{ p | where: 'name', 'y' | size }}|{{ p | sort: 'age' | map: 'name' | join }}|{{ p | sum: 'age' }}",
       R"({"p":[{"name":"x","on":true,"age":30},{"name":"y","on":false,"age":20}]})"},
      {"{{ a | concat: b | join }}|{{ c | compact | join }}|{{ (1..4) | join: '-' }}|{{ (1..3) | sum }}",
       R"({"a":[1],"b":[2,3],"c":[1,null,2]})"},
      {"{{ o | json }}|{{ 's\"' | json }}|{{ l | json }}", R"({"o":{"a":1,"b":[true,null]},"l":[1,"x"]})"},
      // HTML mode escapes every output.
      {"{{ v }}|{{ v | upcase }}|{% assign w = v | append: '&' %}{{ w }}", R"({"v":"<b>'\""})",
       true},
  };
  nlohmann::json want = reference(cases);
  ASSERT_TRUE(want.is_array() && want.size() == cases.size()) << want.dump();
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    Options o;
    o.mode = c.html ? Mode::HTML : Mode::Text;
    std::string out;
    auto err = RenderTo(&out, o, "case", c.src, Value::FromJSON(nlohmann::json::parse(c.data)));
    if (want[i].contains("error")) {
      EXPECT_TRUE(err) << c.src << " — reference: " << want[i]["error"];
      continue;
    }
    ASSERT_FALSE(err) << c.src << " → " << err->message;
    EXPECT_EQ(out, want[i]["out"].get<std::string>()) << c.src;
  }
}

}  // namespace
}  // namespace tavmo::tmpl
