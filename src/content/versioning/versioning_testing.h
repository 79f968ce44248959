// Tests: the local driver seen through the mandatory contract only; test
// drivers add the optional interfaces they want to offer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backends/storage/drivers/local/local.h"
#include "backends/storage/storage.h"

namespace tavmo::versioning::testing {

class LocalView : public storage::Driver {
 public:
  explicit LocalView(std::shared_ptr<storage::local::Driver> d) : d_(std::move(d)) {}
  storage::Capabilities Capabilities() const override { return {}; }
  base::Status Init(const base::Context&, const storage::Config&) override { return base::Ok(); }
  base::Result<std::vector<storage::Object>> List(const base::Context& ctx, std::string_view p) override {
    return d_->List(ctx, p);
  }
  std::string Name() const override { return "view"; }
  base::Result<storage::Reader> Read(const base::Context& ctx, std::string_view p) override {
    return d_->Read(ctx, p);
  }
  base::Result<storage::Object> Stat(const base::Context& ctx, std::string_view p) override {
    return d_->Stat(ctx, p);
  }

 protected:
  std::shared_ptr<storage::local::Driver> d_;
};

}  // namespace tavmo::versioning::testing
