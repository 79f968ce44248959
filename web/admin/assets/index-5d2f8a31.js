// Registers the service worker and shows the server's release.
const base = document.querySelector('meta[name="tavmo-base"]')?.content ?? "";
if ("serviceWorker" in navigator) {
  navigator.serviceWorker.register(base + "/admin/sw.js", { scope: base + "/admin/" }).catch(() => {});
}
fetch(base + "/admin/i18n/tavmo-catalogue-context.json")
  .then((r) => (r.ok ? r.json() : null))
  .then((ctx) => {
    if (!ctx || !ctx.tavmo) return;
    const p = document.createElement("p");
    p.className = "release";
    p.textContent = "Release " + ctx.tavmo;
    document.getElementById("app")?.appendChild(p);
  })
  .catch(() => {});
