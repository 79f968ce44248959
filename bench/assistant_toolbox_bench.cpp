// bench-deps: tavmo_handlers_assistant tavmo_handlers_scopedops tavmo_db_drivers_sqlite tavmo_db tavmo_storage_drivers_local tavmo_auth tavmo_audit nlohmann_json::nlohmann_json
//
// The assistant's toolbox against the file-operation core it ends in, in
// one process over one migrated SQLite catalogue and a local storage:
// 1,000 file_info calls through the toolbox's in-memory MCP session (the
// JSON-RPC request and answer, the per-request file server and the tool's
// argument check included) against 1,000 direct AIOps::Info calls on the
// same file. Three rounds alternating which side goes first; prints the
// best time of each and the ratio session/direct (goal: at most 3). The
// toolbox's whole Run (step record, guard, answer shaping, audit row) is
// printed beside it for reference.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "backends/storage/drivers/local/local.h"
#include "bench_store.h"
#include "best_time.h"
#include "catalogue/model/accounts.h"
#include "httpapi/handlers/assistant/toolbox.h"
#include "httpapi/handlers/scopedops/ai_mcp.h"
#include "httpapi/handlers/scopedops/scopedops.h"
#include "result_line.h"
#include "signin/audit/audit.h"
#include "signin/auth/user.h"
#include "catalogue/db/store.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using nlohmann::json;
namespace hs = handlers::scopedops;
namespace ha = handlers::assistant;

constexpr int kCalls = 1000;

}  // namespace

int main() {
  base::Context ctx = base::Background();
  fs::path dir = fs::temp_directory_path() / ("assistant-toolbox-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "files");
  std::ofstream(dir / "files" / "info.txt") << "what file_info reports";
  auto cat = bench::OpenCatalogue(ctx, dir);
  if (!cat) return 1;
  auto local = std::make_shared<storage::local::Driver>();
  if (!local->Init(ctx, storage::Config{{"path", (dir / "files").string()}})) return 1;
  int64_t sid = cat->storage.ID;
  auto ops = std::make_shared<hs::AIOps>(
      cat->store,
      [local, sid](int64_t id) -> base::Result<storage::DriverPtr> {
        if (id == sid) return storage::DriverPtr(local);
        return base::Fail(storage::ErrNotFound);
      },
      "https://files.test");
  hs::AIMCP mcp;
  mcp.ops = ops;
  ha::AssistantFiles files;
  files.server = [&mcp](const base::Context& c) { return mcp.ServerFor(c); };
  files.resolve = [ops](const base::Context& c, std::string_view p) -> base::Result<ha::ResolvedPath> {
    auto r = ops->resolveStorage(c, p);
    if (!r) return base::Fail(r.error());
    return ha::ResolvedPath{r->storage.ID, r->storage.Name, r->rel};
  };
  files.there = [ops](const base::Context& c, std::string_view p) { return static_cast<bool>(ops->Info(c, p)); };
  files.driver = ops->resolver();
  files.versionsKept = [] { return false; };
  auto user = cat->store->CreateUser(ctx, "bench@example.test", "", "admin", "en", "");
  if (!user) return 1;
  base::Context as = audit::WithAssistantCall(auth::WithUser(ctx, *user), {"openai", "m"});
  auto tools = ha::openAssistantTools(as, &files, cat->store.get());
  if (!tools) {
    std::printf("the toolbox does not open: %s\n", tools.error().message().c_str());
    return 1;
  }
  ha::assistantConv conv;
  tools->box->conv = &conv;

  const std::string path = "bench://info.txt";
  const nlohmann::json args{{"path", path}};
  // Both once, so that the catalogue knows the file; both must answer.
  auto direct = ops->Info(as, path);
  nlohmann::json structured;
  std::string text;
  bool isError = false;
  auto called = tools->box->callTool(as, "file_info", args, structured, text, isError);
  if (!direct || !called || isError || !structured.is_object()) {
    std::printf("the two sides do not answer: direct %s, session %s %s\n",
                direct ? "ok" : direct.error().message().c_str(), called ? "ok" : called.error().message().c_str(),
                text.c_str());
    return 1;
  }

  int failures = 0;
  auto viaSession = [&] {
    for (int i = 0; i < kCalls; ++i) {
      nlohmann::json s;
      std::string t;
      bool e = false;
      if (!tools->box->callTool(as, "file_info", args, s, t, e) || e) ++failures;
    }
  };
  auto viaCore = [&] {
    for (int i = 0; i < kCalls; ++i)
      if (!ops->Info(as, path)) ++failures;
  };
  auto [session, core] = bench::BestAlternating(3, viaSession, viaCore);
  int64_t n = 0;
  double run = bench::BestSeconds(3, [&] {
    conv = ha::assistantConv{};
    for (int i = 0; i < kCalls; ++i) {
      auto o = tools->box->Run(as, {"c" + std::to_string(++n), "file_info", args.dump(), assistant::Decision::kNone});
      if (o.IsError) ++failures;
    }
  });
  tools->close();
  fs::remove_all(dir);
  if (failures > 0) {
    std::printf("%d calls failed\n", failures);
    return 1;
  }
  std::printf("%d file_info: toolbox session %.3f ms (%.1f us/call), AIOps::Info %.3f ms (%.1f us/call), "
              "toolbox Run %.3f ms (%.1f us/call)\n",
              kCalls, session * 1e3, session * 1e6 / kCalls, core * 1e3, core * 1e6 / kCalls, run * 1e3,
              run * 1e6 / kCalls);
  bench::ResultLine("assistant toolbox file_info (time session/direct)", core > 0 ? session / core : 0, "<= 3", 3.0,
                    true);
  return 0;
}
