#include "kit/officecmd/officecmd.h"

#include <algorithm>
#include <cctype>
#include <regex>
#include <string>
#include <utility>

namespace tavmo::officecmd {
namespace {

constexpr std::string_view kIgnored[] = {"headless", "invisible", "norestore", "nologo", "nofirststartwizard",
                                         "nodefault", "nolockcheck", "minimized", "nocrashreport"};

std::string cut(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(s.substr(0, n)) + "…";
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

base::Error fail(std::string_view text) { return base::Error("office engine: " + std::string(text)); }

}  // namespace

std::pair<int, int> CSVOptions(std::string_view options) {
  if (options.empty()) return {0, 0};
  std::vector<std::string_view> tokens;
  size_t start = 0;
  while (true) {
    size_t comma = options.find(',', start);
    tokens.push_back(options.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  int code = 0;
  std::string_view first = trim(tokens[0]);
  if (first == "9") code = 1;
  else if (first == "59") code = 2;
  else if (first == "58") code = 3;
  else if (first == "44") code = 4;
  else if (first == "32") code = 5;
  int page = tokens.size() >= 3 && trim(tokens[2]) == "76" ? 65001 : 0;
  return {code, page};
}

bool AsksPDFA(std::string_view options) {
  static const std::regex json(R"re(SelectPdfVersion"?\s*:\s*\{[^}]*"value"\s*:\s*"?([0-9]+))re");
  static const std::regex kv(R"re(SelectPdfVersion\s*=\s*([0-9]+))re");
  std::string text(options);
  std::smatch m;
  if (!std::regex_search(text, m, json) && !std::regex_search(text, m, kv)) return false;
  const std::string v = m[1].str();
  return v == "1" || v == "2" || v == "3";
}

std::string OutputName(std::string_view name, std::string_view format) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  std::string_view stem = name;
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) stem = name.substr(0, dot);
  return std::string(stem) + "." + std::string(format);
}

base::Result<Command> Parse(const std::vector<std::string>& args) {
  Command cmd;
  std::string format;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.starts_with("-")) {
      std::string_view opt = arg;
      while (opt.starts_with("-")) opt.remove_prefix(1);
      size_t eq = opt.find('=');
      std::string_view name = opt.substr(0, eq);
      bool hasValue = eq != std::string_view::npos;
      std::string value = hasValue ? std::string(opt.substr(eq + 1)) : std::string();
      if (name == "convert-to" || name == "outdir") {
        if (!hasValue) {
          if (i + 1 >= args.size())
            return base::Fail(fail(name == "convert-to" ? "--convert-to needs a format" : "--outdir needs a directory"));
          value = args[++i];
        }
        if (name == "convert-to") {
          format = value;
        } else if (value != ".") {
          return base::Fail(fail("results are written to the run directory; --outdir may only be \".\""));
        }
        continue;
      }
      if (!hasValue && std::find(std::begin(kIgnored), std::end(kIgnored), name) != std::end(kIgnored)) continue;
      if (arg.starts_with("-env:")) continue;
      return base::Fail(fail("it converts documents through ONLYOFFICE and takes `--convert-to <format> <file>`; " +
                             cut(arg, 40) + " is not supported"));
    }
    if (trim(arg).empty()) return base::Fail(fail("an empty argument is not a file name"));
    cmd.Inputs.push_back(arg);
  }
  if (format.empty()) return base::Fail(fail("--convert-to <format> is required"));
  if (cmd.Inputs.empty()) return base::Fail(fail("name the file to convert"));

  std::string_view f = format;
  size_t c1 = f.find(':');
  std::string_view first = f.substr(0, c1);
  std::string_view options;
  if (c1 != std::string_view::npos) {
    size_t c2 = f.find(':', c1 + 1);
    if (c2 != std::string_view::npos) options = f.substr(c2 + 1);
  }
  std::string to(trim(first));
  std::transform(to.begin(), to.end(), to.begin(), [](unsigned char ch) { return std::tolower(ch); });
  static const std::regex good("^[a-z0-9]{1,10}$");
  if (!std::regex_match(to, good)) return base::Fail(fail("bad target format: " + cut(first, 20)));
  cmd.To = to;
  if (to == "csv") std::tie(cmd.Delimiter, cmd.CodePage) = CSVOptions(options);
  if (to == "pdf") cmd.PDFA = AsksPDFA(options);
  return cmd;
}

}  // namespace tavmo::officecmd
