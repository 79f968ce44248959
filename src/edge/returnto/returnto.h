// Return-to addresses of sign-in flows: whether an address a client
// application named may be used, its origin, and the list of origins an
// administrator allowed.
//
// Parse and the list helpers are pure; Origins is safe for concurrent use
// (the list is swapped whole).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/url.h"

namespace tavmo::returnto {

struct Address {
  std::string Raw;
  std::string Origin;  // "https://host[:port]"
  std::string Host;    // lower case, no brackets
};

// Payload of a refusal; its error text is "return address refused: " and
// the reason.
struct Refused {
  std::string Reason;
};

// Payload of a bad list entry.
struct EntryError {
  std::string Entry;
  std::string Reason;
};

base::Result<Address> Parse(std::string_view raw);
bool Loopback(std::string_view host);
base::Result<std::string> ParseOrigin(std::string_view text);
base::Result<std::vector<std::string>> ParseList(const std::vector<std::string>& items);
std::vector<std::string> Split(std::string_view text);
// The reason of a refusal in err's chain, or "".
std::string ReasonOf(const base::Error& err);

// The address with params appended (names sorted).
std::string With(std::string_view address, const base::Values& params);
// With(address, tavmo_sso=failed).
std::string Failed(std::string_view address);

class Origins {
 public:
  Origins() = default;
  // Parses every item with ParseOrigin, skipping failures and repeats.
  void Set(const std::vector<std::string>& items);
  std::vector<std::string> List() const;
  bool Has(std::string_view origin) const;
  // Parse, then "no_list" for an empty list, then "not_listed".
  base::Result<Address> Target(std::string_view address) const;

 private:
  std::atomic<std::shared_ptr<const std::vector<std::string>>> list_;
};

std::shared_ptr<Origins> NewOrigins(const std::vector<std::string>& items);

}  // namespace tavmo::returnto
