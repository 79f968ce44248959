#include "content/appstore/patterns.h"

#include <re2/re2.h>

namespace tavmo::appstore {
namespace {

bool whole(const RE2& re, std::string_view s) { return RE2::FullMatch(s, re); }

}  // namespace

bool matchNumber(std::string_view s) {
  static const RE2 re(R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)");
  return whole(re, s);
}
bool matchMediaName(std::string_view s) {
  static const RE2 re(R"(([0-9a-f]{64})\.(png|jpg|jpeg|webp))");
  return whole(re, s);
}
bool matchInstallToken(std::string_view s) {
  static const RE2 re(R"([A-Za-z0-9._~-]{8,512})");
  return whole(re, s);
}
bool matchConnectionCode(std::string_view s) {
  static const RE2 re(R"(tvc_[A-Za-z0-9_-]{43})");
  return whole(re, s);
}
bool matchStoreInstanceID(std::string_view s) {
  static const RE2 re(R"([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})");
  return whole(re, s);
}
bool matchTokenID(std::string_view s) {
  static const RE2 re(R"([0-9a-f]{16})");
  return whole(re, s);
}
bool matchRepository(std::string_view s) {
  static const RE2 re(R"([A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+)");
  return whole(re, s);
}
bool matchSHA256(std::string_view s) {
  static const RE2 re(R"([0-9a-f]{64})");
  return whole(re, s);
}
bool matchCommit(std::string_view s) {
  static const RE2 re(R"([0-9a-f]{40}([0-9a-f]{24})?)");
  return whole(re, s);
}
bool matchKeyID(std::string_view s) {
  static const RE2 re(R"([A-Za-z0-9._-]{1,64})");
  return whole(re, s);
}

}  // namespace tavmo::appstore
