// CSV dialects of app interfaces (actions.h, ui.h): a read tells the
// interface the file's delimiter, mark, line ends and encoding; a save may
// declare what it sends; a save over a CSV file goes back in the file's
// own form, unchanged cells kept as they were written.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "apps/runtime/registry.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "edge/srvtext/srvtext.h"
#include "httpapi/handlers/appplugins/actions.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"

namespace tavmo::handlers::appplugins {

namespace {

// The body in memory: at most kCSVBodyMax bytes, one more tells it was
// longer.
base::Result<std::string> csvBodyBytes(base::Reader& body) {
  base::LimitReader limited(body, static_cast<int64_t>(kCSVBodyMax) + 1);
  return base::ReadAll(limited);
}

// Worded as a request too large: the catalogue's own "too_large" sentence
// speaks of app modules.
void tooLarge(http::ResponseWriter& w, const http::Request& r, int64_t max) {
  kit::WriteErrorSaid(w, r, 413, "too_large", "request_too_large", {{"max", srvtext::Bytes(kit::RequestLang(r), max)}});
}

void badDeclaration(http::ResponseWriter& w, const http::Request& r) {
  kit::WriteErrorSaid(w, r, 400, "csv_declaration", "csv_declaration");
}

std::string lastSegment(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

base::Result<std::optional<officesave::Declared>> csvDeclaredOf(const http::Request& r) {
  const base::Values q = r.Query();
  return officesave::ParseDeclared(q.Get("csv_delimiter"), q.Get("csv_encoding"), q.Get("csv_bom"), q.Get("csv_eol"));
}

std::optional<std::shared_ptr<base::Reader>> csvCheckDeclared(http::ResponseWriter& w, const http::Request& r,
                                                              std::string_view name,
                                                              std::shared_ptr<base::Reader> body) {
  auto declared = csvDeclaredOf(r);
  if (!declared) {
    badDeclaration(w, r);
    return std::nullopt;
  }
  if (!*declared) return body;
  auto bytes = csvBodyBytes(*body);
  if (!bytes || bytes->size() > kCSVBodyMax) {
    tooLarge(w, r, static_cast<int64_t>(kCSVBodyMax));
    return std::nullopt;
  }
  officesave::CSVOriginal none;
  none.reason = "unreadable";
  if (auto checked = officesave::SaveCSV(none, *bytes, &**declared); !checked) {
    writeCSVRefusal(w, r, name, checked.error());
    return std::nullopt;
  }
  // Written as it was sent: the check only refuses.
  return std::shared_ptr<base::Reader>(std::make_shared<base::StringReader>(std::move(*bytes)));
}

void writeCSVRefusal(http::ResponseWriter& w, const http::Request& r, std::string_view path, const base::Error& err) {
  const officesave::Refusal* refusal = base::As<officesave::Refusal>(err);
  if (refusal == nullptr) {
    base::DefaultLogger().Warn("app ui save: CSV", {{"path", std::string(path)}, {"err", err}});
    return kit::WriteErrorSaid(w, r, 500, "save_failed", "save_failed");
  }
  const std::string name = lastSegment(path);
  const std::string& why = refusal->Why;
  if (why == "package") return kit::WriteErrorSaid(w, r, 422, "csv_not_text", "app_csv_not_text", {{"name", name}});
  if (why == "unreadable") {
    return kit::WriteErrorSaid(w, r, 422, "csv_dialect", "app_csv_unreadable", {{"name", name}}, {"field", "encoding"});
  }
  if (why == "unencodable") {
    std::string ch;
    base::AppendRune(ch, refusal->Char);
    return kit::WriteErrorSaid(w, r, 422, "csv_encoding", "app_csv_unencodable",
                               {{"name", name}, {"encoding", refusal->Encoding}, {"char", ch}},
                               {"encoding", refusal->Encoding});
  }
  srvtext::Vars vars{{"name", name}, {"declared", refusal->Declared}};
  if (why != "bom" && why != "encoding") vars["found"] = refusal->Found;
  kit::WriteErrorSaid(w, r, 422, "csv_dialect", "app_csv_" + why, vars, {"field", why});
}

officesave::CSVOriginal AppPlugins::csvOriginal(const http::Request& r, const storage::DriverPtr& drv,
                                                int64_t storage_id, std::string_view path, int64_t size) const {
  auto body = openBody(r, drv, storage_id, path);
  if (!body) return officesave::ReadOriginalFrom(nullptr, body.error(), size);
  return officesave::ReadOriginalFrom(std::move(*body), std::nullopt, size);
}

std::optional<std::string> AppPlugins::csvSaveOver(http::ResponseWriter& w, const http::Request& r,
                                                   const storage::DriverPtr& drv, int64_t storage_id,
                                                   std::string_view path, int64_t size, base::Reader& body) const {
  auto declared = csvDeclaredOf(r);
  if (!declared) {
    badDeclaration(w, r);
    return std::nullopt;
  }
  auto bytes = csvBodyBytes(body);
  if (!bytes) {
    if (base::Is(bytes.error(), http::kErrBodyTooLarge)) {
      const int64_t max = Jobs && Jobs->Apps() ? Jobs->Apps()->MaxOutputBytes() : static_cast<int64_t>(kCSVBodyMax);
      tooLarge(w, r, max);
    } else {
      kit::WriteErrorSaid(w, r, 400, "bad_body", "bad_body");
    }
    return std::nullopt;
  }
  if (bytes->size() > kCSVBodyMax) {
    tooLarge(w, r, static_cast<int64_t>(kCSVBodyMax));
    return std::nullopt;
  }
  officesave::CSVOriginal original = csvOriginal(r, drv, storage_id, path, size);
  if (original.err) {
    base::DefaultLogger().Warn("app ui save: reading the CSV before its save",
                               {{"storage", storage_id}, {"path", std::string(path)}, {"err", *original.err}});
  }
  auto saved = officesave::SaveCSV(original, *bytes, *declared ? &**declared : nullptr);
  if (!saved) {
    writeCSVRefusal(w, r, path, saved.error());
    return std::nullopt;
  }
  const officesave::CSVKept& kept = saved->result.Kept;
  if (!kept.Applied && kept.Why != "empty") {
    if (kept.Why == "panic") {
      base::DefaultLogger().Info("app ui save: CSV cells not kept", {{"storage", storage_id},
                                                                     {"path", std::string(path)},
                                                                     {"why", kept.Why},
                                                                     {"panic", kept.Panic}});
    } else {
      base::DefaultLogger().Info("app ui save: CSV cells not kept",
                                 {{"storage", storage_id}, {"path", std::string(path)}, {"why", kept.Why}});
    }
  }
  return std::move(saved->bytes);
}

}  // namespace tavmo::handlers::appplugins
