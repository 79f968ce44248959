#include "httpapi/handlers/filekit/content.h"

#include <initializer_list>
#include <map>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "content/filebody/filebody.h"
#include "httpapi/handlers/kit/answers.h"
#include "lib/http/answers.h"
#include "lib/http/content.h"

namespace tavmo::handlers::filekit {

void writeStagingGone(http::ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, filebody::ErrStillTransferring)) {
    kit::WriteJSON(w, 503, nlohmann::json{{"code", "STAGING_GONE"}, {"error", err.message()}});
    return;
  }
  kit::WriteErrorText(w, 500, err.message());
}

void StagingGoneText(http::ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, filebody::ErrStillTransferring)) {
    http::Error(w, err.message(), 503);
    return;
  }
  http::Error(w, "read error", 500);
}

namespace {

const std::map<std::string, std::string, std::less<>>& contentTypes() {
  static const auto* m = [] {
    auto* t = new std::map<std::string, std::string, std::less<>>();
    auto add = [&](std::initializer_list<const char*> exts, const char* type) {
      for (const char* e : exts) (*t)[e] = type;
    };
    add({"js", "mjs"}, "application/javascript; charset=utf-8");
    add({"md"}, "text/markdown; charset=utf-8");
    add({"txt", "log", "go", "py", "rb", "rs", "ts", "vue", "java"}, "text/plain; charset=utf-8");
    add({"htm", "html"}, "text/html; charset=utf-8");
    add({"css"}, "text/css; charset=utf-8");
    add({"csv"}, "text/csv; charset=utf-8");
    add({"yml", "yaml"}, "text/yaml; charset=utf-8");
    add({"json"}, "application/json");
    add({"xml"}, "application/xml");
    add({"pdf"}, "application/pdf");
    add({"zip"}, "application/zip");
    add({"gz"}, "application/gzip");
    add({"tar"}, "application/x-tar");
    add({"png"}, "image/png");
    add({"jpg", "jpeg"}, "image/jpeg");
    add({"gif"}, "image/gif");
    add({"svg"}, "image/svg+xml");
    add({"webp"}, "image/webp");
    add({"mp3"}, "audio/mpeg");
    add({"wav"}, "audio/wav");
    add({"ogg"}, "audio/ogg");
    add({"mp4"}, "video/mp4");
    add({"webm"}, "video/webm");
    return t;
  }();
  return *m;
}

}  // namespace

std::string ContentETag(const storage::Object& obj) {
  std::string_view etag = obj.Etag;
  if (etag.empty()) return http::FileETag(obj.Mtime, obj.Size);
  if (etag.front() == '"' || etag.starts_with("W/")) return std::string(etag);
  return "\"" + std::string(etag) + "\"";
}

std::string MimeByExt(std::string_view path) {
  // The last segment only: a dot in a folder's name says nothing.
  std::string_view name = path;
  if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name = name.substr(slash + 1);
  auto dot = name.rfind('.');
  std::string ext = base::ToLower(dot == std::string_view::npos ? name : name.substr(dot + 1));
  const auto& t = contentTypes();
  auto it = t.find(ext);
  return it == t.end() ? std::string() : it->second;
}

}  // namespace tavmo::handlers::filekit
