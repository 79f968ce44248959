#include "httpapi/handlers/prefs/open_with.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/defer.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/raw_members.h"
#include "kit/filekind/filekind.h"
#include "lib/http/request.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::prefs {

namespace {

constexpr std::string_view kAccountSurface = "account";
// Swaps lost to other writers before a change gives up; each loss means
// the document changed in between, so this many in a row is a writer
// that never stops.
constexpr int kSwapTries = 8;

std::string badHandlerMessage() {
  std::string kinds;
  for (auto k : filekind::DocumentServerChoiceKinds()) kinds += (kinds.empty() ? "" : ", ") + std::string(k);
  return "a choice is builtin, app:<app>/<view>, or onlyoffice for a kind the document server opens (" + kinds + ")";
}

// The choices of an "openWith" value that is an object from kind to
// choice; members that are not text are dropped.
OpenChoices choicesOf(const nlohmann::json& v) {
  OpenChoices out;
  if (!v.is_object()) return out;
  for (const auto& [k, c] : v.items())
    if (c.is_string()) out[k] = c.get<std::string>();
  return cleanChoices(out);
}

std::string choicesJSON(const OpenChoices& choices) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : choices) j[k] = v;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The kind named by the path: trimmed, one leading "." dropped, lower case.
std::optional<std::string> kindOf(const http::Request& r) {
  std::string k(base::TrimSpace(r.PathValue("ext")));
  if (k.starts_with('.')) k.erase(0, 1);
  k = base::ToLower(k);
  if (!filekind::ValidKind(k)) return std::nullopt;
  return k;
}

// "document_server" tells the pages whether the document server is a
// choice at all here: one that is not configured is offered for nothing.
void answer(http::ResponseWriter& w, const OpenChoices& choices, bool document_server) {
  w.Header().Set("Cache-Control", "private, no-store");
  nlohmann::json out = {{"choices", nlohmann::json::object()}, {"document_server", document_server}};
  for (const auto& [k, v] : choices) out["choices"][k] = v;
  kit::WriteJSON(w, 200, out);
}

void refuse(http::ResponseWriter& w, const OpenWithRefusal& r) {
  nlohmann::ordered_json body = {{"error", r.code}};
  if (!r.message.empty()) body["message"] = r.message;
  kit::WriteJSON(w, r.status, body);
}

const model::User* signedIn(http::ResponseWriter& w, const http::Request& r) {
  const model::User* u = auth::UserFrom(r.Context());
  if (!u) kit::WriteErrorText(w, 401, "unauthenticated");
  return u;
}

const OpenWithRefusal kBadKind{400, "bad_kind", "a kind is a file extension: lower-case letters and digits, no dot"};

// The choices after a change, or its refusal, or a catalogue error.
void answerChange(http::ResponseWriter& w, const base::Result<OpenWith::Outcome>& got, bool document_server) {
  if (!got) return kit::WriteErrorText(w, 500, got.error().message());
  if (got->Refused) return refuse(w, *got->Refused);
  answer(w, got->Choices, document_server);
}

}  // namespace

bool validOpenChoice(std::string_view kind, std::string_view choice) {
  if (!filekind::ValidOpenID(choice)) return false;
  if (choice == "onlyoffice") return filekind::DocumentServerIsChoice(kind);
  return true;
}

OpenChoices cleanChoices(const OpenChoices& choices) {
  OpenChoices out;
  for (const auto& [k, v] : choices)
    if (filekind::ValidKind(k) && validOpenChoice(k, v)) out.emplace(k, v);
  return out;
}

OpenChoices choicesFromDoc(std::string_view doc) {
  auto m = kit::rawMembers(doc);
  if (!m) return {};
  auto it = m->find("openWith");
  if (it == m->end()) return {};
  auto text = nlohmann::json::parse(it->second, nullptr, false);
  if (!text.is_string()) return {};
  return choicesOf(nlohmann::json::parse(text.get<std::string>(), nullptr, false));
}

// The account document as read (the exact text a save must swap over; a
// blank one or one that is not a JSON object has no members) and the
// choices it stands for: its own, or, when it has none yet, the older ones
// of the most recently written "web" or "desktop" document that holds
// any, moved over at the next save.
struct OpenWith::current {
  std::string stored;
  kit::RawMembers members;
  OpenChoices choices;
  bool moved = false;
};

base::Result<OpenWith::current> OpenWith::read(const base::Context& ctx, int64_t user_id) {
  current c;
  c.stored = TRY(Store->GetUserPrefs(ctx, user_id, kAccountSurface));
  if (auto m = kit::rawMembers(c.stored)) c.members = std::move(*m);
  if (auto it = c.members.find("openWith"); it != c.members.end()) {
    c.choices = choicesOf(nlohmann::json::parse(it->second, nullptr, false));
    return c;
  }
  for (const auto& d : TRY(Store->ListUserPrefs(ctx, user_id))) {
    if (d.Surface != "web" && d.Surface != "desktop") continue;
    c.choices = choicesFromDoc(d.Doc);
    if (!c.choices.empty()) break;
  }
  c.moved = !c.choices.empty();
  return c;
}

base::Result<OpenWith::Outcome> OpenWith::Apply(const base::Context& ctx, int64_t user_id, const Change& fn) {
  keylock::Release release = people_.Lock(std::to_string(user_id));
  base::Defer unlock([&] { release(); });
  for (int i = 0; i < kSwapTries; ++i) {
    current c = TRY(read(ctx, user_id));
    if (fn) {
      if (auto no = fn(c.choices)) return Outcome{{}, std::move(no)};
    } else if (!c.moved) {
      return Outcome{std::move(c.choices), std::nullopt};
    }
    // Only "openWith" changes; every other member stays as it was.
    OpenChoices saved = cleanChoices(c.choices);
    kit::RawMembers m = c.members;
    m["openWith"] = choicesJSON(saved);
    if (TRY(Store->SwapUserPrefs(ctx, user_id, kAccountSurface, c.stored, kit::encodeRawMembers(m))))
      return Outcome{std::move(saved), std::nullopt};
  }
  return base::Fail("open-with: the account's preferences kept changing; try again");
}

base::Result<OpenChoices> OpenWith::Load(const base::Context& ctx, int64_t user_id) {
  auto got = TRY(Apply(ctx, user_id, nullptr));
  return std::move(got.Choices);
}

void OpenWith::Get(http::ResponseWriter& w, http::Request& r) {
  const model::User* user = signedIn(w, r);
  if (!user) return;
  answerChange(w, Apply(r.Context(), user->ID, nullptr), documentServer(r.Context()));
}

void OpenWith::Put(http::ResponseWriter& w, http::Request& r) {
  const model::User* user = signedIn(w, r);
  if (!user) return;
  auto kind = kindOf(r);
  if (!kind) return refuse(w, kBadKind);
  // At most the limit is read; a body cut there does not decode.
  auto raw = http::ReadBody(r, kOpenWithBodyLimit);
  auto body = raw ? nlohmann::json::parse(*raw, nullptr, false) : nlohmann::json(nlohmann::json::value_t::discarded);
  if (body.is_discarded() || !body.is_object()) return refuse(w, {400, "bad json", {}});
  std::string handler;
  if (auto it = body.find("handler"); it != body.end() && it->is_string()) handler = it->get<std::string>();
  if (!validOpenChoice(*kind, handler)) return refuse(w, {400, "bad_handler", badHandlerMessage()});
  answerChange(w, Apply(r.Context(), user->ID, [&](OpenChoices& c) -> std::optional<OpenWithRefusal> {
    if (!c.contains(*kind) && c.size() >= kOpenWithMax) return OpenWithRefusal{400, "too_many_choices", "forget a choice first"};
    c[*kind] = handler;
    return std::nullopt;
  }), documentServer(r.Context()));
}

void OpenWith::Forget(http::ResponseWriter& w, http::Request& r) {
  const model::User* user = signedIn(w, r);
  if (!user) return;
  auto kind = kindOf(r);
  if (!kind) return refuse(w, kBadKind);
  answerChange(w, Apply(r.Context(), user->ID, [&](OpenChoices& c) -> std::optional<OpenWithRefusal> {
    c.erase(*kind);
    return std::nullopt;
  }), documentServer(r.Context()));
}

void OpenWith::Clear(http::ResponseWriter& w, http::Request& r) {
  const model::User* user = signedIn(w, r);
  if (!user) return;
  answerChange(w, Apply(r.Context(), user->ID, [](OpenChoices& c) -> std::optional<OpenWithRefusal> {
    c.clear();
    return std::nullopt;
  }), documentServer(r.Context()));
}

std::shared_ptr<OpenWith> RegisterOpenWith(routes::HandlerSet& set, std::shared_ptr<db::Store> store) {
  auto h = std::make_shared<OpenWith>();
  h->Store = std::move(store);
  set.Set("OpenWith.Get", [h](http::ResponseWriter& w, http::Request& r) { h->Get(w, r); });
  set.Set("OpenWith.Put", [h](http::ResponseWriter& w, http::Request& r) { h->Put(w, r); });
  set.Set("OpenWith.Forget", [h](http::ResponseWriter& w, http::Request& r) { h->Forget(w, r); });
  set.Set("OpenWith.Clear", [h](http::ResponseWriter& w, http::Request& r) { h->Clear(w, r); });
  return h;
}

}  // namespace tavmo::handlers::prefs
