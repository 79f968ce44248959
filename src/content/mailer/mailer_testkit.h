// Tests only: the catalogue's settings as a map, for the mailer's tests.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "catalogue/db/not_found.h"
#include "catalogue/db/store_unimplemented.h"

namespace tavmo::mailer::testkit {

struct Settings final : db::UnimplementedStore {
  std::map<std::string, std::string> values;
  base::Result<std::string> GetSetting(const base::Context&, std::string_view key) override {
    auto it = values.find(std::string(key));
    if (it == values.end()) return base::Fail(db::ErrNotFound);
    return it->second;
  }
  base::Status UpsertSetting(const base::Context&, std::string_view key, std::string_view value) override {
    values[std::string(key)] = std::string(value);
    return base::Ok();
  }
};

}  // namespace tavmo::mailer::testkit
