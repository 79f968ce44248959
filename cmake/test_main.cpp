// The main function of the test executables. One executable carries the
// tests of several packages (an area of src/, or a group of tests/), and
// CTest runs each package's tests as a test of its own:
//
//   tavmo_lib_tests --tests-in=/work/main/src/lib/sql [--gtest_filter=...]
//
// runs only the tests defined in files of that folder (not of folders below
// it); --tests-in=FILE runs those of one file. The option may be given more
// than once; --tests-not-in=FILE leaves out those of a file the package
// runs as a test of its own. A --gtest_filter given beside it narrows the
// choice further.
// Without --tests-in every test runs, as with GoogleTest's own main. A
// fatal signal or an uncaught exception writes a backtrace to stderr.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/crash.h"

namespace {

// GoogleTest's filter syntax: patterns with * and ? separated by ':', the
// negative ones after the first '-'.
bool GlobMatches(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool AnyPatternMatches(std::string_view patterns, std::string_view name) {
  while (true) {
    size_t colon = patterns.find(':');
    if (GlobMatches(patterns.substr(0, colon), name)) return true;
    if (colon == std::string_view::npos) return false;
    patterns.remove_prefix(colon + 1);
  }
}

bool FilterMatches(std::string_view filter, const std::string& name) {
  size_t dash = filter.find('-');
  std::string_view positive = filter.substr(0, dash);
  if (positive.empty()) positive = "*";
  if (!AnyPatternMatches(positive, name)) return false;
  return dash == std::string_view::npos || !AnyPatternMatches(filter.substr(dash + 1), name);
}

// The compiler names a source by the path it was given: absolute, or
// relative to the build folder when ccache rewrites paths under its base
// folder ("../../src/lib/sql/x_test.cpp"). The leading "../" and "./" steps
// are dropped and the rest must end the wanted path at a folder boundary.
bool SamePath(std::string_view wanted, std::string_view path) {
  if (!path.starts_with('/')) {
    while (path.starts_with("../") || path.starts_with("./")) path.remove_prefix(path.find('/') + 1);
    if (path.size() >= wanted.size()) return path == wanted;
    return wanted.ends_with(path) && wanted[wanted.size() - path.size() - 1] == '/';
  }
  return path == wanted;
}

bool InScope(const std::vector<std::string>& scopes, std::string_view file) {
  size_t slash = file.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : file.substr(0, slash);
  for (const auto& scope : scopes) {
    if (SamePath(scope, file) || (!dir.empty() && SamePath(scope, dir))) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // A test that dies of a signal says where, as the server does.
  tavmo::base::InstallCrashHandlers();
  ::testing::InitGoogleTest(&argc, argv);
  std::vector<std::string> scopes, elsewhere;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--tests-in=")) {
      std::string scope(arg.substr(11));
      while (scope.size() > 1 && scope.ends_with('/')) scope.pop_back();
      scopes.push_back(scope);
    } else if (arg.starts_with("--tests-not-in=")) {
      elsewhere.emplace_back(arg.substr(15));
    } else if (!arg.empty()) {
      std::fprintf(stderr,
                   "unknown argument %s (GoogleTest's flags, --tests-in=FOLDER or FILE and --tests-not-in=FILE)\n",
                   argv[i]);
      return 2;
    }
  }
  if (!scopes.empty()) {
    const std::string filter = GTEST_FLAG_GET(filter);
    std::string chosen;
    const ::testing::UnitTest& all = *::testing::UnitTest::GetInstance();
    for (int s = 0; s < all.total_test_suite_count(); ++s) {
      const ::testing::TestSuite& suite = *all.GetTestSuite(s);
      for (int t = 0; t < suite.total_test_count(); ++t) {
        const ::testing::TestInfo& test = *suite.GetTestInfo(t);
        std::string name = std::string(test.test_suite_name()) + "." + test.name();
        if (!InScope(scopes, test.file()) || !FilterMatches(filter, name)) continue;
        if (std::any_of(elsewhere.begin(), elsewhere.end(),
                        [&](const std::string& f) { return SamePath(f, test.file()); }))
          continue;
        if (!chosen.empty()) chosen += ':';
        chosen += name;
      }
    }
    if (chosen.empty()) {
      // A package test that finds none of its tests is a build fault, not a
      // pass.
      std::fprintf(stderr, "no test is defined in");
      for (const auto& scope : scopes) std::fprintf(stderr, " %s", scope.c_str());
      if (filter != "*") std::fprintf(stderr, " that matches the filter %s", filter.c_str());
      std::fprintf(stderr, "\n");
      return 1;
    }
    GTEST_FLAG_SET(filter, chosen);
  }
  return RUN_ALL_TESTS();
}
