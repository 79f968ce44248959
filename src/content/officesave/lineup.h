// Lining up the records of an editor's CSV save with those of the stored
// file: which stored record each saved record stands for, or none. Records
// may have been edited, inserted, deleted, duplicated or moved, and every
// cell respelled; the line-up pairs equal content keys first, then, inside
// the gaps that remain, by position and by similarity within a byte budget.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "content/officesave/csv.h"

namespace tavmo::officesave {

inline constexpr size_t kMaxCSVRecords = 2'000'000;
inline constexpr size_t kMaxCSVFields = 16'384;

struct csvRec {
  uint32_t start = 0, end = 0;  // the record's bytes; end is where its line end begins
  uint64_t key = 0;             // content key over the canonical forms of its values
  uint8_t term = 0;             // line end: 2 CR LF, 1 LF, 0 none
  bool empty = true;            // every value empty
};

// One indexed text: the stored file or the save.
class csvSide {
 public:
  csvSide(std::string_view text, char comma, bool stored)
      : text_(text), comma_(comma), reader_(text, comma), evidence_(stored && comma != ',') {}

  // Fills the records; returns "", "too_many_records" or "too_many_fields".
  std::string index(bool dropTabs);
  // Adds a value's decimal-comma evidence for its column.
  void number(size_t column, std::string_view value);

  std::string_view text() const { return text_; }
  char comma() const { return comma_; }
  const std::vector<csvRec>& recs() const { return recs_; }
  size_t widest() const { return widest_; }
  bool hasEvidence() const { return evidence_; }
  // Per column: 0 nothing, 1 decimal comma, -1 point.
  const std::vector<int8_t>& marks() const { return marks_; }
  std::string_view bytes(size_t i) const { return text_.substr(recs_[i].start, recs_[i].end - recs_[i].start); }
  // The record's fields, read again (valid until this side reads again).
  const std::vector<csvField>& fields(size_t i);

 private:
  std::string_view text_;
  char comma_;
  csvReader reader_;
  bool evidence_;
  std::vector<csvRec> recs_;
  size_t widest_ = 0;
  std::vector<int8_t> marks_;
};

// Whether the editor dropped the stored file's "sep=" first line.
bool csvSepLine(csvSide& stored, csvSide& save, bool dropTabs);

struct csvPairs {
  std::vector<int32_t> pairs;  // per save record: its stored record, or -1
  std::vector<bool> taken;     // per stored record
};
// first is 1 when a sep= line was dropped, else 0.
csvPairs csvLineUp(csvSide& stored, csvSide& save, size_t first, bool dropTabs);

// The number of agreeing values when they are a strict majority of the k
// non-empty saved values, else 0.
size_t csvShared(const std::vector<csvField>& stored, const std::vector<csvField>& save, size_t k, bool dropTabs);

}  // namespace tavmo::officesave
