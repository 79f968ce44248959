// The public link API (/api/public/s/{key} and /api/public/d/{key}) and the
// addresses of a share's files, as the share and file-request pages use
// them. No sign-in: the key is the only key, and a PIN opens a link
// through the cookie the PIN answer sets.

export function createLinkApi(api, kind, key) {
  const root = `/api/public/${kind}/${encodeURIComponent(key)}`;
  const page = `${api.base}/${kind}/${encodeURIComponent(key)}`;
  const rel = (path) =>
    String(path)
      .split("/")
      .filter((s) => s !== "")
      .map(encodeURIComponent)
      .join("/");
  return {
    state: () => api.get(root),
    pin: (pin) => api.post(`${root}/pin`, { pin }),
    slots: () => api.get(`${root}/slots`),
    branding: () => api.get(`${root}/branding`),
    entries: (path) => api.get(`${root}/entries?path=${encodeURIComponent(path)}`),
    captchaPass: (body) => api.post(`${root}/captcha`, body),
    // An app page: a visitor's event, and the copies it hands out.
    event: (body) => api.post(`${root}/event`, body),
    pageFile: (ref) => `${api.base}${root}/file/${encodeURIComponent(ref)}?download=1`,
    uploadUrl: () => `${api.base}${root}/upload`,
    // A shared file: its download, its inline view.
    download: () => `${page}?download=1`,
    inline: () => `${page}?inline=1`,
    zip: () => `${page}?zip=1`,
    // A file inside a shared folder, and its thumbnail.
    file: (path) => `${page}/f/${rel(path)}`,
    thumb: (path) => `${page}/f/${rel(path)}?thumb=1`,
    nojs: () => `${page}?nojs=1`,
  };
}

// The sentence for a link that cannot be shown: the server's own sentence
// when it sent one, else the page's for the kind of failure.
export function linkProblem(t, r) {
  const d = r?.data && typeof r.data === "object" ? r.data : {};
  if (!r || r.status === 0) return t("files.offline");
  // A link that is over answers with its state, which says why (the
  // message beside it only names the status).
  if (r.status === 410 && d.visits_left === 0) return t("public.used_up");
  if (r.status === 410 && d.expired) return t("public.expired");
  if (typeof d.message === "string" && d.message.trim() && d.message !== d.error && d.message !== d.code) return d.message;
  if (r.status === 410 || d.expired) return t("public.expired");
  if (d.revoked) return t("public.revoked");
  if (r.status === 404) return t("public.unknown");
  if (r.status === 429) return t("public.locked");
  return t("error.failed", { status: r.status });
}

// Sends a PIN the visitor typed: the link's state once it opens; else null,
// with busy and error (refs) telling the form how it went. A refused PIN is
// "wrong PIN" unless the server said more than its code.
export async function unlockLink(link, t, pin, busy, error) {
  busy.value = true;
  error.value = "";
  const r = await link.pin(pin);
  busy.value = false;
  if (r.ok) return r.data;
  const said = typeof r.data?.message === "string" && r.data.message && r.data.message !== r.data.error;
  error.value = r.status === 401 && !said ? t("public.pin_wrong") : linkProblem(t, r);
  return null;
}
