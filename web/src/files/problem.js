// The one sentence the file manager shows for a refused or failed call:
// the server's message, which is written for people; a network failure
// says the server cannot be reached. A code is never shown.

const CODE = /^[a-z0-9]+([_.-][a-z0-9]+)*$|^[A-Z0-9_]+$/;

function isCode(text, data) {
  return text === data.error || text === data.code || CODE.test(text);
}

export function problemText(t, answer) {
  const status = answer?.status ?? 0;
  if (status === 0) return t("files.offline");
  const d = answer?.data && typeof answer.data === "object" ? answer.data : {};
  if (typeof d.message === "string" && d.message.trim() && !isCode(d.message.trim(), d)) return d.message.trim();
  if (typeof d.error === "string" && d.error.trim().includes(" ")) {
    const s = d.error.trim();
    return s.charAt(0).toUpperCase() + s.slice(1) + (/[.!?…]$/.test(s) ? "" : ".");
  }
  if (status === 401) return t("error.signed_out");
  if (status === 403) return t("error.forbidden");
  if (status === 404) return t("error.not_found");
  return t("error.failed", { status });
}
