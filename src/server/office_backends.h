// The office back ends of the server: the document server (through the
// ONLYOFFICE service) and the office engine an app brings (through the
// runner), chosen afresh for every call: the first usable one in the
// order of the engine chain for office documents. Faces here: the office
// converter app plug-ins convert through, the page drawer of the
// thumbnail pipeline, the engine host the app registry tells about
// installed and removed engines, and the back ends' states for the
// administration.
//
// The record holds no lock and no state of its own; the runner and the
// services guard themselves, so calls may come from any thread at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "apps/runtime/office.h"
#include "content/officeengine/runner.h"
#include "content/thumb/thumbnailer.h"

namespace tavmo::onlyoffice {
class Service;
}

namespace tavmo::server {

// What the back ends need of the runner (officeengine::Runner is the one
// implementation).
class appEngine {
 public:
  virtual ~appEngine() = default;
  virtual base::Status Convert(const base::Context& ctx, const officeengine::Conversion& c) = 0;
  virtual base::Result<std::string> DrawThumbnail(const base::Context& ctx, const officeengine::Thumbnail& t) = 0;
  virtual void Release(std::string_view app) = 0;
  virtual void SetPackage(std::optional<officeengine::Package> p) = 0;
  virtual officeengine::Status Status() = 0;
};
std::shared_ptr<appEngine> runnerEngine(std::shared_ptr<officeengine::Runner> runner);

// One handler of the engine chain: "onlyoffice", or "app:<name>" with App
// the app's name.
struct engineHandler {
  std::string ID;
  std::string App;
  bool operator==(const engineHandler&) const = default;
};

// An installed app's office engine as the app registry lists it.
struct officeEnginePackage {
  std::string App, Version, Label;
  std::string Engine, EngineSHA256, UI, UISHA256, EditorDir;
};

// A back end's state for the administration: "ready", "off", "idle",
// "preparing", "failed"; Since only when the runner says when.
struct engineBackendState {
  std::string State;
  std::string Error;
  std::optional<base::Time> Since;
  bool operator==(const engineBackendState&) const = default;
};

// The document server's page drawer: its service's thumbnail, failures
// classified by officeDrawError.
class officeThumbs final : public thumb::OfficeDrawer {
 public:
  explicit officeThumbs(std::shared_ptr<onlyoffice::Service> svc) : svc_(std::move(svc)) {}
  base::Result<std::string> DrawPage(const base::Context& ctx, const thumb::OfficePage& page) override;
  bool Ready(const base::Context& ctx) override;

 private:
  std::shared_ptr<onlyoffice::Service> svc_;
};

// The document server's converter for app plug-ins: the input offered to
// it under a key of its own, the result written to a new 0600 file.
class officeEngine final : public runtime::OfficeConverter {
 public:
  explicit officeEngine(std::shared_ptr<onlyoffice::Service> svc) : svc_(std::move(svc)) {}
  base::Status Convert(const base::Context& ctx, const runtime::OfficeRequest& req) override;
  bool Ready(const base::Context& ctx) override;

 private:
  std::shared_ptr<onlyoffice::Service> svc_;
};

class officeBackends final : public thumb::OfficeDrawer,
                             public runtime::OfficeConverter,
                             public runtime::OfficePreparer,
                             public runtime::EngineHost {
 public:
  struct Options {
    std::shared_ptr<onlyoffice::Service> ds;  // may be null
    std::shared_ptr<appEngine> runner;        // null without app plug-ins
    // The association chain of the engine capability for office documents
    // (app handlers, then "onlyoffice" while the document server is on,
    // as an administrator ordered them); unset: "onlyoffice" alone.
    std::function<std::vector<engineHandler>(const base::Context&)> assoc;
    // The installed apps that bring an office engine; unset without the
    // app registry.
    std::function<std::vector<officeEnginePackage>()> apps;
    std::string hostVersion;
    // Where page sources are staged; empty: the system's temporary folder.
    std::string workDir;
  };
  explicit officeBackends(Options o);

  std::vector<engineHandler> chain(const base::Context& ctx) const;
  struct picked {
    std::optional<engineHandler> handler;
    bool preparing = false;  // an app engine in the chain is being prepared
  };
  picked pick(const base::Context& ctx) const;
  bool dsReady(const base::Context& ctx) const;
  bool Ready(const base::Context& ctx) override;
  bool OfficePreparing(const base::Context& ctx) const override;

  base::Status Convert(const base::Context& ctx, const runtime::OfficeRequest& req) override;

  base::Result<std::string> DrawPage(const base::Context& ctx, const thumb::OfficePage& page) override;
  // A staged copy "document.<ext>" of the page's source in a fresh folder
  // under workDir, and what removes the folder.
  base::Result<std::pair<std::string, std::function<void()>>> stage(const base::Context& ctx,
                                                                    const thumb::OfficePage& page,
                                                                    std::string_view ext) const;

  // The app registry's engine host: the package of the first app handler
  // of the chain whose app brings an engine goes to the runner.
  void EnginesChanged() override;
  void ReleaseEngine(std::string_view app) override;
  std::map<std::string, engineBackendState> States(const base::Context& ctx) const;

  // The document server's address in force (empty without one).
  std::string documentServerURL(const base::Context& ctx) const;
  // The app engine's state for the start log (none without app plug-ins).
  std::optional<officeengine::Status> engineStatus() const;

 private:
  Options o_;
  officeEngine dsConv_;
  officeThumbs dsThumb_;
};

// The converter's error for an app engine's failure.
base::Error engineConvertError(const base::Context& ctx, const base::Error& err);
// The converter's error for a document-server conversion failure.
base::Error officeFailure(const base::Context& ctx, const base::Error& err);
// The SHA-256 of the whole file, lower-case hex.
base::Result<std::string> fileSHA256(const std::string& path);
// The drawer's error for an app engine's failure (the cause is always err).
base::Error engineThumbError(const base::Context& ctx, const base::Error& err);
// The drawer's error for a document-server failure (the cause is always err).
base::Error officeDrawError(const base::Error& err);

}  // namespace tavmo::server
