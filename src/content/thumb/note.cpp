#include "content/thumb/note.h"

#include <array>

namespace tavmo::thumb {

namespace {

struct noteRow {
  std::string_view code;
  bool prefix;
  std::string_view note;
};

// The built-in drawer's own failures: a picture over the size it draws,
// then any other picture it could not decode.
constexpr std::array<noteRow, 10> kNotes{{
    {"oo_corrupt", false, "corrupt"},
    {"oo_password", false, "encrypted"},
    {"archive_encrypted", false, "encrypted"},
    {"e2e-encrypted", true, "encrypted"},
    {"oo_too_large", false, "too_large"},
    {"svg_too_large", false, "too_large"},
    {"archive_too_large", false, "too_large"},
    {"app_too_large", false, "too_large"},
    {"thumb: decode: picture of ", true, "too_large"},
    {"thumb: decode: ", true, "corrupt"},
}};

}  // namespace

std::string NoteForReason(std::string_view reason) {
  std::string_view code = reason.substr(0, reason.find(':'));
  for (const auto& row : kNotes) {
    if (code == row.code || (row.prefix && reason.starts_with(row.code))) return std::string(row.note);
  }
  return {};
}

}  // namespace tavmo::thumb
