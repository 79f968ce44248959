#include "content/update/version.h"

namespace tavmo::update {

std::string_view Name(Step s) {
  switch (s) {
    case Step::kPatch: return "patch";
    case Step::kMinor: return "minor";
    case Step::kMajor: return "major";
    case Step::kNone: break;
  }
  return "none";
}

Step StepTo(const Version& current, const Version& target) {
  if (target.IsPre() || current.Compare(target) >= 0) return Step::kNone;
  if (current.Major != target.Major) return Step::kMajor;
  if (current.Minor == target.Minor) return Step::kPatch;
  return Step::kMinor;
}

}  // namespace tavmo::update
