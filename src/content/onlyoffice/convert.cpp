// The conversion exchange with the document server, the checks on where a
// result may be downloaded from, conversion keys and thumbnails.
#include "content/onlyoffice/convert.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/io.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/url.h"
#include "content/editkind/editkind.h"
#include "content/onlyoffice/jwt.h"
#include "content/onlyoffice/service.h"
#include "lib/crypto/hash.h"
#include "lib/http/client.h"

namespace tavmo::onlyoffice {

namespace {

constexpr size_t kReplyLimit = 65536;
constexpr int64_t kResultLimit = 32LL << 20;
constexpr base::Duration kDefaultPollFirst = base::milliseconds(200);
constexpr base::Duration kDefaultPollMax = base::seconds(1);
constexpr std::string_view kConvertPath = "/ConvertService.ashx";
constexpr std::string_view kThumbLayoutLabel = "thumb-v1:png:320x320:aspect1:sheet-120mm-fit1-grid-2mm";

std::string noTrailingSlash(std::string_view s) { return std::string(base::TrimRight(s, "/")); }

base::Error convertFailure(std::string_view cls, std::string what, std::optional<base::Error> cause = std::nullopt,
                           int http_status = 0, int code = 0) {
  ConvertError e;
  e.Code = code;
  e.Class = std::string(cls);
  e.HTTPStatus = http_status;
  e.What = std::move(what);
  e.Err = std::move(cause);
  return e.AsError();
}

// The context ended: the failure is the deadline's, whatever the transport
// made of it.
base::Error timeoutFailure(const base::Context& ctx) {
  base::Status err = ctx.Err();
  return convertFailure(kClassTransient, "timeout", err ? base::Error("context ended") : err.error());
}

std::string effectivePort(const base::URL& u) {
  std::string port = u.Port();
  if (!port.empty()) return port;
  if (base::EqualFold(u.scheme, "http")) return "80";
  if (base::EqualFold(u.scheme, "https")) return "443";
  return "";
}

// The client conversions use when the caller gave none: every exchange
// has a connect limit and a total limit, and no redirect is followed.
std::shared_ptr<const http::Client> defaultConvertClient() {
  static const std::shared_ptr<const http::Client> client = [] {
    http::ClientOptions opts;
    opts.redirects = http::RedirectMode::kNone;
    opts.connect_timeout = base::seconds(10);
    opts.timeout = kConvertDeadline;
    opts.user_agent = "tavmo";
    return std::make_shared<const http::Client>(opts);
  }();
  return client;
}

// A conversion without a deadline of its caller's gets one.
std::pair<base::Context, base::CancelFunc> withConvertDeadline(const base::Context& ctx) {
  if (ctx.Deadline()) return base::WithCancel(ctx);
  return base::WithTimeout(ctx, kConvertDeadline);
}

}  // namespace

base::Error ConvertError::AsError() const {
  std::string head = "onlyoffice convert: " + What;
  base::Error e = Err ? base::Wrap(*Err, head) : base::Error(head);
  return e.WithPayload(*this);
}

const ConvertError* AsConvertError(const base::Error& err) { return base::As<ConvertError>(err); }

std::string_view dsErrorClass(int code) {
  switch (code) {
    case -10:
      return kClassTooLarge;
    case -9:
    case -7:
    case -3:
      return kClassCorrupt;
    case -5:
      return kClassPassword;
    default:
      return kClassTransient;
  }
}

void to_json(nlohmann::json& j, const Thumbnail& t) {
  j = nlohmann::json{{"aspect", t.Aspect}, {"first", t.First}};
  if (t.Width != 0) j["width"] = t.Width;
  if (t.Height != 0) j["height"] = t.Height;
}

void to_json(nlohmann::json& j, const SpreadsheetLayout& l) {
  j = nlohmann::json{{"ignorePrintArea", l.IgnorePrintArea}, {"fitToWidth", l.FitToWidth},
                     {"fitToHeight", l.FitToHeight}, {"gridLines", l.GridLines}, {"headings", l.Headings}};
  if (!l.Orientation.empty()) j["orientation"] = l.Orientation;
  if (l.PageSize) j["pageSize"] = {{"width", l.PageSize->Width}, {"height", l.PageSize->Height}};
  if (l.Margins)
    j["margins"] = {{"left", l.Margins->Left}, {"right", l.Margins->Right}, {"top", l.Margins->Top},
                    {"bottom", l.Margins->Bottom}};
}

nlohmann::json payload(const ConvertRequest& r, bool async) {
  // nlohmann::json keeps object keys sorted, so the serialisation is in
  // ascending byte order.
  nlohmann::json j{{"async", async},         {"filetype", r.FileType}, {"key", r.Key},
                   {"outputtype", r.OutputType}, {"title", r.Title},       {"url", r.FetchURL}};
  if (r.Thumb) j["thumbnail"] = *r.Thumb;
  if (r.Layout) j["spreadsheetLayout"] = *r.Layout;
  if (r.CodePage != 0) j["codePage"] = r.CodePage;
  if (r.Delimiter != 0) j["delimiter"] = r.Delimiter;
  return j;
}

const http::Client& Converter::client() const { return HTTP ? *HTTP : *defaultConvertClient(); }

Posted Converter::post(const base::Context& ctx, const nlohmann::json& request) const {
  Posted out;
  nlohmann::json body = request;
  std::string bearer;
  if (!Secret.empty()) {
    if (auto tok = signHS256(request, Secret)) body["token"] = *tok;
    if (auto tok = signHS256(nlohmann::json{{"payload", request}}, Secret)) bearer = *tok;
  }
  http::ClientRequest req =
      http::ClientRequest::WithBody("POST", noTrailingSlash(DocumentServerURL) + std::string(kConvertPath),
                                    body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json");
  if (!bearer.empty()) req.headers.Set("Authorization", "Bearer " + bearer);
  auto resp = client().Do(ctx, std::move(req));
  if (!resp) {
    out.Transport = resp.error();
    return out;
  }
  out.Status = resp->status();
  base::LimitReader limited(resp->body(), static_cast<int64_t>(kReplyLimit));
  auto raw = base::ReadAll(limited);
  if (!raw) {
    out.Transport = raw.error();
    return out;
  }
  nlohmann::json j = nlohmann::json::parse(*raw, nullptr, false);
  if (!j.is_object()) return out;
  try {
    ConvertAnswer& a = out.Answer;
    if (j.contains("error")) a.Error = j.at("error").get<int>();
    if (j.contains("fileUrl")) a.FileURL = j.at("fileUrl").get<std::string>();
    if (j.contains("fileType")) a.FileType = j.at("fileType").get<std::string>();
    if (j.contains("endConvert")) a.EndConvert = j.at("endConvert").get<bool>();
    if (j.contains("percent")) a.Percent = j.at("percent").get<int>();
    out.Parsed = true;
  } catch (const nlohmann::json::exception&) {
    out.Answer = {};
  }
  return out;
}

base::Result<ConvertResult> Converter::Convert(const base::Context& parent, const ConvertRequest& r) const {
  if (DocumentServerURL.empty())
    return base::Fail(convertFailure(kClassTransient, "unconfigured", base::Error("no document server address")));
  if (r.Key.empty() || r.FetchURL.empty() || r.FileType.empty() || r.OutputType.empty())
    return base::Fail(convertFailure(kClassTransient, "request",
                                     base::Error("key, url, filetype and outputtype are required")));
  auto [ctx, cancel] = withConvertDeadline(parent);
  struct Cancel {
    base::CancelFunc& f;
    ~Cancel() { f(); }
  } cancelAtEnd{cancel};
  const nlohmann::json body = payload(r, true);
  base::Duration wait = PollFirst > base::Duration{0} ? PollFirst : kDefaultPollFirst;
  const base::Duration most = PollMax > base::Duration{0} ? PollMax : kDefaultPollMax;
  for (;;) {
    Posted p = post(ctx, body);
    if (p.Transport) {
      if (ctx.Done()) return base::Fail(timeoutFailure(ctx));
      return base::Fail(convertFailure(kClassTransient, "net", *p.Transport));
    }
    if (p.Status >= 400) return base::Fail(convertFailure(kClassTransient, fmt::format("http-{}", p.Status),
                                                          std::nullopt, p.Status));
    if (!p.Parsed)
      return base::Fail(convertFailure(kClassTransient, "answer",
                                       base::Errorf("the reply (HTTP {}) is not a conversion answer", p.Status)));
    const ConvertAnswer& a = p.Answer;
    if (a.Error != 0)
      return base::Fail(convertFailure(dsErrorClass(a.Error), fmt::format("ds{}", a.Error), std::nullopt, 0, a.Error));
    if (a.EndConvert) {
      if (a.FileURL.empty())
        return base::Fail(convertFailure(kClassTransient, "answer",
                                         base::Error("the conversion ended without a result address")));
      return ConvertResult{a.FileURL, a.FileType};
    }
    if (ctx.WaitFor(wait)) return base::Fail(timeoutFailure(ctx));
    wait = std::min(wait * 2, most);
  }
}

base::Result<std::string> Converter::FetchResult(const base::Context& ctx, const ConvertResult& res,
                                                 int64_t max_bytes) const {
  base::StringWriter out;
  TRY(FetchResultTo(ctx, res, max_bytes, out));
  return out.Take();
}

base::Result<int64_t> Converter::FetchResultTo(const base::Context& parent, const ConvertResult& res, int64_t max_bytes,
                                               base::Writer& out) const {
  if (res.FileURL.empty()) return base::Fail(convertFailure(kClassTransient, "result", base::Error("no result")));
  auto from = onDocumentServer(res.FileURL, noTrailingSlash(DocumentServerURL), BrowserURL);
  if (!from)
    return base::Fail(convertFailure(kClassTransient, "origin",
                                     base::Error("the result is not on the document server's address")));
  auto [ctx, cancel] = withConvertDeadline(parent);
  struct Cancel {
    base::CancelFunc& f;
    ~Cancel() { f(); }
  } cancelAtEnd{cancel};
  http::ClientRequest req;
  req.url = *from;
  auto resp = client().Do(ctx, std::move(req));
  if (!resp) {
    if (ctx.Done()) return base::Fail(timeoutFailure(ctx));
    return base::Fail(convertFailure(kClassTransient, "result", resp.error()));
  }
  int status = resp->status();
  if (status < 200 || status > 299) {
    if (status >= 300 && status < 400) {
      // Only the target's origin is logged: its path may carry a token.
      std::string target;
      auto here = base::ParseURL(*from);
      auto ref = base::ParseURL(resp->headers().Get("Location"));
      if (here && ref) target = here->ResolveReference(*ref).String();
      std::string origin = http::OriginOf(target).value_or("(none)");
      base::DefaultLogger().Warn("onlyoffice: a conversion result behind a redirect was not fetched",
                                 {{"status", static_cast<int64_t>(status)}, {"to", origin}});
    }
    return base::Fail(convertFailure(kClassTransient, "result", base::Errorf("the result answered HTTP {}", status),
                                     status));
  }
  int64_t limit = max_bytes > 0 ? max_bytes : kResultLimit;
  base::LimitReader limited(resp->body(), limit + 1);
  auto n = base::Copy(ctx, out, limited);
  if (!n) {
    if (ctx.Done()) return base::Fail(timeoutFailure(ctx));
    return base::Fail(convertFailure(kClassTransient, "result", n.error()));
  }
  if (*n > limit)
    return base::Fail(convertFailure(
        kClassTransient, "result",
        base::Error(fmt::format("{} ({} bytes)", kErrResultTooLarge.message(), limit)).WithSentinel(kErrResultTooLarge)));
  return *n;
}

std::string ConvertKey(const std::vector<std::string>& parts) {
  auto h = crypto::Hasher::Sha256();
  for (const auto& p : parts) {
    (void)h.Write(std::to_string(p.size()));
    (void)h.Write(":");
    (void)h.Write(p);
  }
  return "tv" + base::HexEncode(h.Sum()).substr(0, 40);
}

bool sameOrigin(std::string_view a, std::string_view b) {
  auto ua = base::ParseURL(a);
  auto ub = base::ParseURL(b);
  if (!ua || !ub || ua->Hostname().empty() || ub->Hostname().empty()) return false;
  return base::EqualFold(ua->scheme, ub->scheme) && base::EqualFold(ua->Hostname(), ub->Hostname()) &&
         effectivePort(*ua) == effectivePort(*ub);
}

std::optional<std::string> onDocumentServer(std::string_view result, std::string_view server,
                                            std::string_view browser) {
  if (sameOrigin(result, server)) return std::string(result);
  if (browser.empty() || !sameOrigin(result, browser)) return std::nullopt;
  auto ub = base::ParseURL(browser);
  auto ur = base::ParseURL(result);
  if (!ub || !ur) return std::nullopt;
  std::string prefix = noTrailingSlash(ub->EscapedPath());
  std::string path = ur->EscapedPath();
  if (!prefix.empty() && path != prefix) {
    if (!path.starts_with(prefix + "/")) return std::nullopt;
  }
  std::string out = noTrailingSlash(server) + path.substr(prefix.size());
  if (!ur->raw_query.empty()) out += "?" + ur->raw_query;
  return out;
}

const SpreadsheetLayout& thumbSheetLayout() {
  static const SpreadsheetLayout layout = [] {
    SpreadsheetLayout l;
    l.IgnorePrintArea = true;
    l.FitToWidth = 1;
    l.FitToHeight = 0;
    l.GridLines = true;
    l.Headings = false;
    l.PageSize = LayoutSize{"120mm", "120mm"};
    l.Margins = LayoutMargin{"2mm", "2mm", "2mm", "2mm"};
    return l;
  }();
  return layout;
}

namespace {
bool sheetThumb(std::string_view ext) { return editkind::DocumentType(ext) == "cell" || ext == "numbers"; }
}  // namespace

std::optional<std::string> ThumbLayoutParams(std::string_view ext) {
  if (!sheetThumb(ext)) return std::nullopt;
  return nlohmann::json{{"spreadsheetLayout", thumbSheetLayout()}}.dump();
}

base::Result<Converter> Service::Converter(const base::Context& ctx) const {
  LiveSettings s = settings(ctx);
  if (s.URL.empty() || s.Secret.empty()) return base::Fail(kErrNotConfigured);
  Bases b = serverBases(ctx);
  onlyoffice::Converter c;
  c.DocumentServerURL = b.Server;
  c.BrowserURL = b.Browser;
  c.Secret = s.Secret;
  return c;
}

std::string Service::ThumbKey(const base::Context& ctx, const ThumbRequest& r) const {
  return ConvertKey({"thumb", callbackBase(ctx), std::to_string(r.StorageID), std::to_string(r.NodeID), r.ContentSig,
                     std::string(kThumbLayoutLabel), std::to_string(r.Attempt)});
}

base::Result<std::string> Service::DrawThumbnail(const base::Context& ctx, const ThumbRequest& r) const {
  auto conv = Converter(ctx);
  if (!conv) return base::Fail(conv.error());
  std::string ext = editkind::extOf(r.Name);
  if (ext.empty())
    return base::Fail(convertFailure(kClassCorrupt, "type", base::Error("the file has no extension to name its type")));
  auto link = PurposeFetchURL(ctx, r.NodeID, "thumb");
  if (!link) return base::Fail(link.error());
  ConvertRequest req;
  req.FetchURL = *link;
  req.FileType = ext;
  req.OutputType = "png";
  req.Title = r.Name;
  req.Key = ThumbKey(ctx, r);
  req.Thumb = Thumbnail{1, true, 320, 320};
  if (sheetThumb(ext)) req.Layout = thumbSheetLayout();
  base::Time started = base::Now();
  auto res = conv->Convert(ctx, req);
  if (res) return conv->FetchResult(ctx, *res, r.MaxBytes);
  const ConvertError* ce = AsConvertError(res.error());
  if (ce != nullptr && ce->Code == -4) {
    auto last = LastPurposeFetch(r.NodeID, "thumb");
    if (last && last->At >= started && last->Code == "encrypted")
      return base::Fail(convertFailure(kClassEncrypted, "encrypted", res.error(), 0, -4));
  }
  return base::Fail(res.error());
}

}  // namespace tavmo::onlyoffice
