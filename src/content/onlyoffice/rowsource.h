// The document server's live settings read from its external-service row
// ("onlyoffice"): address and sealed secret, and the callback base,
// internal address and editor language of its options. Read at most once
// a second; safe from any task.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "content/onlyoffice/service.h"
#include "kit/secretbox/secretbox.h"

namespace tavmo::onlyoffice {

struct RowValues {
  bool Enabled = false;
  std::string URL;     // empty unless the row is enabled
  std::string Secret;  // empty unless the row is enabled and has an address
  std::string CallbackURL, InternalURL, EditorLang;
};

class RowSource : public std::enable_shared_from_this<RowSource> {
 public:
  static std::shared_ptr<RowSource> New(std::shared_ptr<db::Store> store, secretbox::Box box,
                                        std::string name = "onlyoffice");

  RowValues Get(const base::Context& ctx);
  // Makes the row the live source of the service's address, secret,
  // callback base, internal address and editor language.
  void AttachTo(Service& service);

 private:
  RowSource() = default;
  RowValues read(const base::Context& ctx) const;

  std::shared_ptr<db::Store> store_;
  secretbox::Box box_;
  std::string name_;
  std::mutex mu_;
  RowValues cached_;
  std::chrono::steady_clock::time_point readAt_{};
  bool haveRead_ = false;
};

}  // namespace tavmo::onlyoffice
