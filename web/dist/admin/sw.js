// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"088550c75eec"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AdminPage-D4FP3iK_.js",revision:null},{url:"assets/DropPage-CiFcnp4p.js",revision:null},{url:"assets/FilesPage-BDPurRGs.js",revision:null},{url:"assets/GroupsSection-Ds1eRQX9.js",revision:null},{url:"assets/LoginPage-BWKV0gx9.js",revision:null},{url:"assets/Notice-fr-2_MEY.js",revision:null},{url:"assets/RolesSection-Cl1FkRVs.js",revision:null},{url:"assets/SharePage-BM1YKwut.js",revision:null},{url:"assets/StoragesSection-z_9hI3op.js",revision:null},{url:"assets/TypeIcon-C9z9b0WP.js",revision:null},{url:"assets/UsersSection-D9v6bNCq.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-DRmDca9V.css",revision:null},{url:"assets/index-DXn1HQDp.js",revision:null},{url:"assets/linkapi-Cyu2IC_e.js",revision:null},{url:"assets/problems-CyXfqIj0.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/transport-BG5vLu43.js",revision:null}];
const CACHE = "tavmo-shell-" + PRECACHE.map((e) => e.revision || "").join("");

self.addEventListener("install", (event) => {
  event.waitUntil(caches.open(CACHE).then((c) => c.addAll(PRECACHE.map((e) => e.url))));
  self.skipWaiting();
});

self.addEventListener("activate", (event) => {
  event.waitUntil(
    caches.keys().then((keys) => Promise.all(keys.filter((k) => k !== CACHE).map((k) => caches.delete(k))))
  );
});

self.addEventListener("fetch", (event) => {
  if (event.request.mode !== "navigate") return;
  event.respondWith(fetch(event.request).catch(() => caches.match("index.html")));
});
