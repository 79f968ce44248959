// For tests: the store service's state table and audit log in memory.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/model/apps.h"
#include "content/appstore/service.h"

namespace tavmo::appstore {

class MemoryState : public StateStore {
 public:
  std::map<std::string, std::string> rows;
  std::vector<model::AuditEntry> audits;

  base::Result<bool> DeleteAppStoreState(const base::Context&, std::string_view key) override {
    return rows.erase(std::string(key)) > 0;
  }
  base::Result<std::optional<std::string>> GetAppStoreState(const base::Context&, std::string_view key) override {
    auto it = rows.find(std::string(key));
    return it == rows.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
  }
  base::Status InsertAuditEntry(const base::Context&, const model::AuditEntry& e) override {
    audits.push_back(e);
    return base::Ok();
  }
  base::Result<db::StringMap> ListAppStoreState(const base::Context&, std::string_view prefix) override {
    db::StringMap out;
    for (const auto& [k, v] : rows)
      if (k.starts_with(prefix)) out[k] = v;
    return out;
  }
  base::Status PutAppStoreState(const base::Context&, std::string_view key, std::string_view value) override {
    rows[std::string(key)] = std::string(value);
    return base::Ok();
  }
};

}  // namespace tavmo::appstore
