// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"96575798eb67"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-P-lwg3vY.js",revision:null},{url:"assets/AdminPage-Eitx7qQf.js",revision:null},{url:"assets/Dialog-DWbpLELq.js",revision:null},{url:"assets/DropPage-CrvBI72k.js",revision:null},{url:"assets/FilesPage-_Wze1iJn.js",revision:null},{url:"assets/GroupsSection-BND62vP9.js",revision:null},{url:"assets/LinksSection-CLn-QNNP.js",revision:null},{url:"assets/LoginPage-CSK0gskp.js",revision:null},{url:"assets/Notice-yc5YUmTk.js",revision:null},{url:"assets/OncePassword-UFPSx1dn.js",revision:null},{url:"assets/RolesSection-BuJKpJYk.js",revision:null},{url:"assets/SharePage-Gy3ETz6i.js",revision:null},{url:"assets/StoragesSection-kKM-pWs2.js",revision:null},{url:"assets/TrashSection-Dyg72t_8.js",revision:null},{url:"assets/TypeIcon-COcwVBKb.js",revision:null},{url:"assets/UserMenu-D7_aZdPd.js",revision:null},{url:"assets/UsersSection-D_F5jUH3.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-Byknsxnz.js",revision:null},{url:"assets/index-DZz4qFAr.css",revision:null},{url:"assets/linkapi-CTF3hese.js",revision:null},{url:"assets/problems-CyXfqIj0.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/transport-7xHWBR2v.js",revision:null}];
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
