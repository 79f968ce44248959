// An answer as `curl -s -i` prints it: the status, the header fields by
// lower-case name and the body.
#pragma once

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

namespace tavmo::testproc {

struct CurlAnswer {
  int status = 0;
  std::multimap<std::string, std::string> headers;
  std::string body;
  std::string head;
  // The first value of the header (lower-case name), "" when absent.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  bool Has(const std::string& name) const { return headers.contains(name); }
};

// The last answer of curl's output (an interim 1xx one is not expected).
inline CurlAnswer ParseCurlAnswer(const std::string& out) {
  CurlAnswer s;
  size_t end = out.find("\r\n\r\n");
  s.head = out.substr(0, end);
  s.body = end == std::string::npos ? "" : out.substr(end + 4);
  std::istringstream lines(s.head);
  std::string line;
  bool first = true;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (first) {
      first = false;
      if (line.size() > 12) s.status = std::atoi(line.substr(9, 3).c_str());
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    s.headers.emplace(name, value);
  }
  return s;
}

}  // namespace tavmo::testproc
