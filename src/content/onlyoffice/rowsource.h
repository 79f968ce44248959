// The document server's live settings read from its external-service row
// ("onlyoffice") through the server's shared reader of those rows: address
// and sealed secret, and the callback base, internal address and editor
// language of its options. Safe from any task.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "content/external/external.h"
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
  static std::shared_ptr<RowSource> New(std::shared_ptr<external::Resolver> rows, secretbox::Box box,
                                        std::string name = "onlyoffice");

  RowValues Get(const base::Context& ctx);
  // Makes the row the live source of the service's address, secret,
  // callback base, internal address and editor language.
  void AttachTo(Service& service);

 private:
  RowSource() = default;
  // The opened secret of a sealed text; the last one is kept, so a secret
  // that does not open is logged once per change of the row.
  std::string open(const std::string& sealed);

  std::shared_ptr<external::Resolver> rows_;
  secretbox::Box box_;
  std::string name_;
  std::mutex mu_;
  std::string sealed_, opened_;
  bool haveOpened_ = false;
};

}  // namespace tavmo::onlyoffice
