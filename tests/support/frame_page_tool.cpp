// The editor frame page and the signed configuration of one file, as the
// browser test of the frame (tests/browser/editor_frame.test.js) serves
// them in place of the server's own routes:
//
//   tavmo_frame_page_tool DOCSERVER_URL SECRET PUBLIC_URL NAME
//
// prints {"page": ..., "policy": ..., "config": ...} for a file NAME
// (node 5) opened for editing by user 7, or the reason it cannot on
// standard error with exit status 1.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "catalogue/model/accounts.h"
#include "catalogue/model/files.h"
#include "content/onlyoffice/config.h"
#include "content/onlyoffice/frame.h"

int main(int argc, char** argv) {
  using namespace tavmo;
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s DOCSERVER_URL SECRET PUBLIC_URL NAME\n", argv[0]);
    return 2;
  }
  auto frame = onlyoffice::FramePage(argv[1]);
  if (!frame) {
    std::fprintf(stderr, "the document server's address is not valid for the frame\n");
    return 1;
  }
  auto svc = onlyoffice::Service::New(nullptr, {}, argv[1], argv[2], argv[3], base::Duration::zero());
  model::Node node;
  node.ID = 5;
  node.StorageID = 1;
  node.Name = argv[4];
  node.Path = node.Name;
  node.PathHash = "frame-tool";
  model::User user;
  user.ID = 7;
  user.Email = "frame@example.com";
  auto cfg = svc->BuildConfigForNode(base::Background(), &node, &user, "", "edit");
  if (!cfg) {
    std::fprintf(stderr, "%s\n", cfg.error().message().c_str());
    return 1;
  }
  nlohmann::json out{{"page", frame->Page}, {"policy", frame->Policy}, {"config", cfg->Config}};
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
