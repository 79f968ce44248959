// The answers of refused setup and extras changes: every setup error, bare
// and wrapped, by its code and status (a route address's fault with its
// field), and every extras error by its status, code and sentence.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/runtime/registry.h"
#include "edge/srvtext/srvtext.h"
#include "httpapi/handlers/appadmin/admin.h"
#include "kit/shortlinkrule/shortlinkrule.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"

namespace tavmo::handlers::appadmin {
namespace {

using nlohmann::json;

struct SetupAnswer {
  int status = 0;
  json body;
};

SetupAnswer setupAnswerOf(const base::Error& err) {
  AppPluginsAdmin h;
  http::Request r = http::NewRequest("POST", "/api/admin/app-plugins/1/setup/complete");
  http::ResponseRecorder rec;
  h.setupFail(rec, r, err);
  return {rec.code, json::parse(rec.body, nullptr, false)};
}

TEST(SetupFailure, EverySetupErrorHasItsCodeAndStatus) {
  struct Row {
    const base::Sentinel* err;
    std::string code;
    int status;  // as a plain refusal; 0: the registry's failure answer
  } rows[] = {
      {&shortlinkrule::kErrHostInvalid, "short_link_host_invalid", 0},
      {&shortlinkrule::kErrPrefixInvalid, "short_link_prefix_invalid", 0},
      {&shortlinkrule::kErrPrefixReserved, "short_link_prefix_reserved", 0},
      {&shortlinkrule::kErrPrefixRequired, "short_link_prefix_required", 0},
      {&runtime::kErrRouteBaseTaken, "route_base_taken", 0},
      {&runtime::kErrRouteHostTaken, "route_host_taken", 0},
      {&runtime::kErrRouteHostIsTavmo, "route_host_is_tavmo", 0},
      {&runtime::kErrSetupAppStep, "setup_app_step", 409},
      {&runtime::kErrSetupNoBase, "setup_no_base", 409},
      {&runtime::kErrSetupDone, "setup_done", 409},
      {&runtime::kErrConfirmMismatch, "confirm_mismatch", 400},
      {&runtime::kErrNoSuchRoute, "no_such_route", 404},
      {&runtime::kErrNoSuchBase, "no_such_base", 404},
      {&runtime::kErrSetupNotNeeded, "setup_not_needed", 404},
      {&runtime::kErrNoSuchTenant, "no_such_tenant", 0},
  };
  for (const Row& row : rows) {
    base::Error bare(*row.err);
    base::Error wrapped = base::Wrap(bare, "wasmplugin: setup");
    EXPECT_EQ(setupCode(bare), row.code);
    EXPECT_EQ(setupCode(wrapped), row.code) << "a wrapped error keeps its code";
    EXPECT_EQ(setupStatusOf(row.code), row.status) << row.code;
    // As a route address's fault: 400 with the field, whatever the code.
    SetupAnswer f = setupAnswerOf(wrapped.WithPayload(runtime::RouteBaseError{"host"}));
    EXPECT_EQ(f.status, 400) << row.code;
    EXPECT_EQ(f.body["error"], row.code);
    EXPECT_EQ(f.body["field"], "host");
    EXPECT_FALSE(f.body.value("message", "").empty()) << row.code << " has a sentence";
    if (row.status != 0) {
      SetupAnswer plain = setupAnswerOf(wrapped);
      EXPECT_EQ(plain.status, row.status) << row.code;
      EXPECT_EQ(plain.body["error"], row.code);
      EXPECT_FALSE(plain.body.contains("field"));
    }
  }
  EXPECT_EQ(setupCode(base::Error("disk full")), "");
  SetupAnswer other = setupAnswerOf(base::Error("disk full"));
  EXPECT_GE(other.status, 500) << other.body.dump();
}

struct ExtraAnswer {
  int status = 0;
  json body;
};

ExtraAnswer extraAnswerOf(const base::Error& err, const std::string& path) {
  http::Request r = http::NewRequest("PUT", "/api/admin/app-plugins/1/extras/" + path);
  http::ResponseRecorder rec;
  writeExtraFailure(rec, r, path, err);
  return {rec.code, json::parse(rec.body, nullptr, false)};
}

TEST(ExtraFailure, EveryExtrasErrorHasItsAnswer) {
  const std::string path = "dictionaries/pl_PL/pl_PL.dic";
  struct Row {
    base::Error err;
    int status;
    std::string code;
    std::string inMessage;  // a part of the sentence
  } rows[] = {
      {base::Error(runtime::kErrExtraKindNotTaken), 409, "extras_unused", "reads no files"},
      {base::Error(runtime::kErrNoExtraCatalog), 404, "extras_no_catalog", "by uploading them"},
      {base::Error(runtime::kErrExtraCatalogNoAddress), 404, "extras_no_catalog", "by uploading them"},
      {base::Error(runtime::kErrNoSuchExtraItem), 404, "not_found", "extra/" + path + " is not among"},
      {runtime::ExtraCatalogError{"", "its sha256 is not the one the app's manifest pins"}.Err(), 502, "extras_catalog",
       "(extras: the catalog: its sha256 is not the one the app's manifest pins)"},
      {base::Error(runtime::kErrExtraPath), 400, "extra_path", "extra/" + path + " is not a file an app can be given"},
      {base::Error(runtime::kErrExtrasNotRead), 409, "extras_unused", "reads no files"},
      {base::Error(runtime::kErrExtraTooLarge), 413, "too_large", "(" + srvtext::Bytes("en", runtime::kExtraMaxFileBytes) + ")"},
      {base::Error(runtime::kErrExtrasCeiling), 507, "extras_full", "more than " + srvtext::Bytes("en", runtime::kExtrasMaxBytes) + " together"},
      {base::Error(runtime::kErrExtraNotText), 422, "extra_not_text", "extra/" + path + " is not a text file"},
      {base::Error(runtime::kErrNoSuchExtra), 404, "not_found", "extra/" + path + " is not among"},
  };
  for (const Row& row : rows) {
    ExtraAnswer a = extraAnswerOf(base::Wrap(row.err, "admin"), path);
    EXPECT_EQ(a.status, row.status) << row.code;
    EXPECT_EQ(a.body["error"], row.code) << a.body.dump();
    EXPECT_NE(a.body.value("message", "").find(row.inMessage), std::string::npos) << a.body.dump();
  }
  EXPECT_EQ(extraAnswerOf(base::Error(runtime::kErrExtraPath), path).body["kinds"], json({"dictionaries"}));
  EXPECT_EQ(extraAnswerOf(runtime::ExtraCatalogError{"a.dic.txt", "x"}.Err(), "dictionaries/a").body["why"],
            "extras: a.dic.txt: x");
}

}  // namespace
}  // namespace tavmo::handlers::appadmin
