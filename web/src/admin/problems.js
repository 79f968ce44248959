// The one way the administration shows a refused request: an answer that
// names a field puts its message under that input; any other answer
// becomes one sentence in a banner. Codes and the server's fixed English
// refusals are turned into sentences in the page's language; a code is
// never shown bare.

// Fixed English refusals of the administration endpoints -> text key.
const TEXTS = {
  "cannot demote the last admin": "error.last_admin_demote",
  "cannot disable the last admin": "error.last_admin_disable",
  "cannot delete the last admin": "error.last_admin_delete",
  "only an administrator can change an administrator's account": "error.admin_target",
  "you cannot give an account a role above your own": "error.role_above_own",
  "you cannot leave an account holding a permission you do not hold": "error.gain",
  "this account holds permissions you do not; only an administrator can set its password": "error.takeover",
  "cannot assign a user to another tenant": "error.other_tenant",
  "only the supertenant may move a user between tenants": "error.move_tenant",
  "unknown provider_id": "error.unknown_tenant",
  "delegated administration is available to a signed-in session only, not to an API token": "error.delegated_token",
  forbidden: "error.forbidden",
  "not found": "error.not_found",
  "user not found": "error.not_found",
  "storage not found": "error.not_found",
  "worker offline": "storages.activity.offline",
  "unknown driver": "storages.probe.unknown_driver",
  "bad id": "error.not_found",
  "bad json": "error.bad_request",
  unauthorized: "error.signed_out",
};

// Codes whose server message is English only -> text key.
const CODES = {
  session_required: "error.session_required",
};

function sentence(text) {
  const s = String(text).trim();
  return s.charAt(0).toUpperCase() + s.slice(1) + (/[.!?…]$/.test(s) ? "" : ".");
}

// { field, text } for a refused answer ({ status, data }): field is "" for
// a banner.
export function problem(t, answer) {
  const d = answer?.data && typeof answer.data === "object" ? answer.data : {};
  const status = answer?.status ?? 0;
  if (status === 0) return { field: "", text: t("error.network") };
  if (status === 501) return { field: "", text: t("admin.unavailable") };
  if (typeof d.field === "string" && d.field && d.message) return { field: d.field, text: d.message };
  const error = typeof d.error === "string" ? d.error : "";
  if (CODES[error]) return { field: "", text: t(CODES[error]) };
  if (TEXTS[error]) return { field: "", text: t(TEXTS[error]) };
  const role = /^invalid role: (.*)$/.exec(error);
  if (role) return { field: "role", text: t("error.invalid_role", { role: role[1] }) };
  if (typeof d.message === "string" && d.message) return { field: "", text: d.message };
  if (error.includes(" ")) return { field: "", text: sentence(error) };
  if (status === 401) return { field: "", text: t("error.signed_out") };
  if (status === 403) return { field: "", text: t("error.forbidden") };
  if (status === 404) return { field: "", text: t("error.not_found") };
  return { field: "", text: t("error.failed", { status }) };
}
