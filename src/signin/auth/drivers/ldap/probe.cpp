#include "base/defer.h"
#include "base/strings.h"
#include "base/url.h"
#include "signin/auth/drivers/ldap/ldap.h"

namespace tavmo::auth::ldap {

namespace {

auth::ProbeCheck probeCheck(std::string id, std::string status, std::map<std::string, std::string> params = {}) {
  return auth::ProbeCheck{std::move(id), std::move(status), std::move(params), ""};
}

// "n" of a search, with "+" when the directory cut it off.
std::string countOf(size_t n, bool cut) { return std::to_string(n) + (cut ? "+" : ""); }

struct probeSearch {
  std::vector<Entry> entries;
  bool cut = false;
  std::optional<base::Error> err;
};

probeSearch searchForProbe(const base::Context& ctx, Conn& c, const ::tavmo::ldap::SearchRequest& req) {
  probeSearch out;
  auto entries = ::tavmo::ldap::EntriesOf(c.Search(ctx, req), &out.cut);
  if (entries) {
    out.entries = std::move(*entries);
  } else {
    out.err = entries.error();
  }
  return out;
}

}  // namespace

std::vector<auth::ProbeCheck> Driver::Probe(const base::Context& ctx, const auth::Settings& settings,
                                            const http::Request&) {
  std::vector<auth::ProbeCheck> checks;
  std::string url = auth::CfgString(settings, "url");
  std::string baseDN = auth::CfgString(settings, "base_dn");
  std::vector<std::string> empty;
  if (url.empty()) empty.emplace_back("url");
  if (baseDN.empty()) empty.emplace_back("base_dn");
  if (!empty.empty()) {
    checks.push_back(probeCheck("required", "fail", {{"fields", base::Join(empty, ",")}}));
    return checks;
  }
  checks.push_back(probeCheck("required", "ok"));

  auto parsed = base::ParseURL(url);
  std::string scheme = parsed ? base::ToLower(parsed->scheme) : "";
  if (!parsed || (scheme != "ldap" && scheme != "ldaps") || parsed->Hostname().empty()) {
    checks.push_back(probeCheck("address", "fail", {{"url", url}}));
    return checks;
  }
  Driver d(nullptr);
  d.SetDial(dial_);
  if (auto st = d.load(settings); !st) {
    // The address itself is fine here: what refused is another setting,
    // or the guard that keeps a tenant's bind password off plain LDAP.
    bool plain = auth::CfgBool(settings, "guarded") && scheme == "ldap" && !auth::CfgBool(settings, "start_tls");
    if (plain) {
      checks.push_back(probeCheck("encryption", "fail", {{"url", url}}));
    } else {
      checks.push_back(probeCheck("settings", "fail", {{"url", url}, {"detail", st.error().message()}}));
    }
    return checks;
  }
  checks.push_back(firstlogin::FirstLoginCheck(settings, d.groupAttr_));
  // A directory reached without TLS carries every password in the clear.
  if (scheme == "ldap" && !d.startTLS_) checks.push_back(probeCheck("encryption", "unchecked", {{"url", url}}));

  std::string host = parsed->host;
  auto [pctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(10));
  auto connected = d.connect(pctx);
  if (!connected) {
    cancel();
    checks.push_back(probeCheck("connect", "fail",
                                {{"host", host}, {"reason", auth::NetReason(connected.error())},
                                 {"detail", connected.error().message()}}));
    return checks;
  }
  std::unique_ptr<Conn> c = std::move(*connected);
  base::Defer closeAtEnd{[conn = c.get(), cancel] {
    (void)conn->Close();
    cancel();
  }};
  checks.push_back(probeCheck("connect", "ok", {{"host", host}}));

  if (d.probeSignIn(pctx, *c, host, checks) && d.probeBase(pctx, *c, checks) && d.probePeople(pctx, *c, checks)) {
    d.probeSyncGroups(pctx, *c, checks);
  }
  return checks;
}

bool Driver::probeSignIn(const base::Context& ctx, Conn& c, const std::string& host,
                         std::vector<auth::ProbeCheck>& checks) const {
  if (startTLS_) {
    auto tls = tlsConfig(true);
    base::Status st = tls ? c.StartTLS(ctx, *tls) : base::Status(base::Fail(tls.error()));
    if (!st) {
      checks.push_back(probeCheck("starttls", "fail",
                                  {{"host", host}, {"reason", auth::NetReason(st.error())},
                                   {"detail", st.error().message()}}));
      return false;
    }
    checks.push_back(probeCheck("starttls", "ok", {{"host", host}}));
  }
  if (!bindDN_.empty()) {
    if (auto st = c.Bind(ctx, bindDN_, bindPass_); !st) {
      std::string reason =
          ::tavmo::ldap::CodeOf(st.error()) == ::tavmo::ldap::kInvalidCredentials ? "credentials" : "other";
      checks.push_back(
          probeCheck("bind", "fail", {{"dn", bindDN_}, {"reason", reason}, {"detail", st.error().message()}}));
      return false;
    }
    checks.push_back(probeCheck("bind", "ok", {{"dn", bindDN_}}));
  } else {
    checks.push_back(probeCheck("bind_anonymous", "ok"));
  }
  return true;
}

bool Driver::probeBase(const base::Context& ctx, Conn& c, std::vector<auth::ProbeCheck>& checks) const {
  auto base = c.Search(ctx, {baseDN_, ::tavmo::ldap::Scope::kBaseObject, 1, 10, "(objectClass=*)", {"1.1"}});
  if (!base) {
    int code = ::tavmo::ldap::CodeOf(base.error());
    std::string reason = code == ::tavmo::ldap::kNoSuchObject       ? "no_such_object"
                         : code == ::tavmo::ldap::kInsufficientAccess ? "access"
                                                                      : "other";
    checks.push_back(
        probeCheck("base", "fail", {{"dn", baseDN_}, {"reason", reason}, {"detail", base.error().message()}}));
    return false;
  }
  checks.push_back(probeCheck("base", "ok", {{"dn", baseDN_}}));
  return true;
}

bool Driver::probePeople(const base::Context& ctx, Conn& c, std::vector<auth::ProbeCheck>& checks) const {
  std::string filter = syncFilter();
  std::vector<std::string> attrs{emailAttr_};
  if (groupFilter_.empty() && !groupAttr_.empty()) attrs.push_back(groupAttr_);
  probeSearch people =
      searchForProbe(ctx, c, {baseDN_, ::tavmo::ldap::Scope::kWholeSubtree, 1000, 10, filter, attrs});
  if (people.err) {
    checks.push_back(
        probeCheck("people", "fail", {{"filter", filter}, {"reason", "other"}, {"detail", people.err->message()}}));
    return false;
  }
  size_t withMail = 0, withGroups = 0;
  const Entry* sample = nullptr;
  for (const auto& e : people.entries) {
    if (!e.Value(emailAttr_).empty()) {
      ++withMail;
      if (sample == nullptr) sample = &e;
    }
    if (groupFilter_.empty() && !groupAttr_.empty() && !e.Values(groupAttr_).empty()) ++withGroups;
  }
  std::string n = countOf(people.entries.size(), people.cut);
  if (withMail == 0) {
    checks.push_back(probeCheck("people", "fail",
                                {{"filter", filter}, {"attr", emailAttr_}, {"n", n}, {"reason", "no_people"}}));
    return false;
  }
  checks.push_back(probeCheck(
      "people", "ok", {{"filter", filter}, {"attr", emailAttr_}, {"n", n}, {"mail", countOf(withMail, people.cut)}}));

  if (!groupFilter_.empty()) {
    std::string who = sample->Value(emailAttr_);
    auto values = linkGroupsOf(ctx, c, *sample, who);
    if (!values) {
      checks.push_back(probeCheck("groups_search", "fail",
                                  {{"filter", groupFilter_}, {"reason", "other"}, {"detail", values.error().message()}}));
    } else if (values->empty()) {
      checks.push_back(probeCheck("groups_search", "unchecked", {{"filter", groupFilter_}, {"who", who}}));
    } else {
      checks.push_back(probeCheck("groups_search", "ok",
                                  {{"filter", groupFilter_}, {"who", who}, {"n", std::to_string((values->size() + 1) / 2)}}));
    }
  } else if (withGroups > 0) {
    checks.push_back(probeCheck("groups", "ok", {{"attr", groupAttr_}, {"n", countOf(withGroups, people.cut)}, {"of", n}}));
  } else {
    checks.push_back(probeCheck("groups", "unchecked", {{"attr", groupAttr_}}));
  }
  return true;
}

void Driver::probeSyncGroups(const base::Context& ctx, Conn& c, std::vector<auth::ProbeCheck>& checks) const {
  if (!importGroupsOn_) return;
  std::string gfilter = syncGroupFilterRaw_.empty() ? std::string(kDefaultGroupFilter) : syncGroupFilterRaw_;
  probeSearch groups = searchForProbe(ctx, c,
                                      {groupBaseDN_.empty() ? baseDN_ : groupBaseDN_,
                                       ::tavmo::ldap::Scope::kWholeSubtree, 1000, 10, gfilter, {"1.1"}});
  if (groups.err) {
    checks.push_back(probeCheck("sync_groups", "fail",
                                {{"filter", gfilter}, {"reason", "other"}, {"detail", groups.err->message()}}));
  } else if (groups.entries.empty()) {
    checks.push_back(probeCheck("sync_groups", "unchecked", {{"filter", gfilter}}));
  } else {
    checks.push_back(probeCheck("sync_groups", "ok", {{"n", countOf(groups.entries.size(), groups.cut)}}));
  }
}

}  // namespace tavmo::auth::ldap
