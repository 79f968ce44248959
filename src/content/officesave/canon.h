// Canonical forms of CSV cells. A spreadsheet editor reads every cell and
// writes it back in its own spelling (007 as 7, "true" as "TRUE", a date as
// its short date, a huge integer in exponent form, tabs dropped, long texts
// cut); a form-keeping save must tell such respellings from real changes.
// csvSame judges one stored value against one saved value, csvCanon gives a
// form under which respellings of one value coincide. drop tabs is set
// whenever the file's delimiter is not TAB (the editor then drops tab
// characters from cells). Everything here is pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "content/officesave/csv.h"

namespace tavmo::officesave {

// The form every integer beyond the int64 range comes back as.
inline constexpr std::string_view kCSVHugeInteger = "-9.2233720368547758e+18";

bool csvSame(std::string_view stored, std::string_view saved, bool dropTabs);
bool csvSameRecord(const std::vector<csvField>& stored, const std::vector<csvField>& saved, bool dropTabs);
// Appends the canonical form of value to buf and returns it; a value that
// stays as it is is returned as it is (a view of value).
std::string_view csvCanon(std::string& buf, std::string_view value, bool dropTabs);

struct csvWholeResult {
  int64_t value = 0;
  bool whole = false;
  bool tooLarge = false;
};
csvWholeResult csvWhole(std::string_view value);
struct csvHexResult {
  int64_t value = 0;
  bool ok = false;
};
csvHexResult csvHex(std::string_view digits);
void appendCSVWhole(std::string& buf, int64_t n);
struct csvDoubleResult {
  bool ok = false;
  double value = 0;
};
csvDoubleResult csvWholeDouble(std::string_view value);
bool appendCSVDecimal(std::string& buf, std::string_view value);

struct csvDate {
  int first = 0, second = 0, year = 0;
  bool iso = false;  // written year first
  // A calendar date read either way round, from 1900 on.
  bool real() const;
};
struct csvDateResult {
  csvDate date;
  bool ok = false;
};
csvDateResult csvReadDate(std::string_view value);
bool csvDateWritten(std::string& scratch, const csvDate& date, std::string_view saved);
void appendCSVDateEN(std::string& buf, int month, int day, int year);
void appendCSVDateTR(std::string& buf, int day, int month, int year);

struct csvTextResult {
  std::string text;
  bool ok = false;
};
csvTextResult csvText(std::string_view value, bool dropTabs);

bool csvCommaNumber(std::string_view value);
bool csvThousands(std::string_view value);
bool csvPointNumber(std::string_view value);
bool appendCSVCommaDecimal(std::string& buf, std::string_view saved);

}  // namespace tavmo::officesave
