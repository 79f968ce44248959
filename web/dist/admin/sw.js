// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"daffd4e5871c"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-CCk50UCL.js",revision:null},{url:"assets/AdminPage-Bvt_QZdb.js",revision:null},{url:"assets/Dialog-Bx8BrBcx.js",revision:null},{url:"assets/DropPage-DSstM8wq.js",revision:null},{url:"assets/FilesPage-BO3IAAdd.js",revision:null},{url:"assets/GroupsSection-BP97kYnq.js",revision:null},{url:"assets/LinksSection-D9G2mn3n.js",revision:null},{url:"assets/LoginPage-B2eeyGPB.js",revision:null},{url:"assets/Notice-2cJxgQu_.js",revision:null},{url:"assets/OncePassword-Cm_wZZwj.js",revision:null},{url:"assets/RolesSection-CltjocCq.js",revision:null},{url:"assets/SettingsSection-DKqhXcF9.js",revision:null},{url:"assets/SharePage-Bf8nxpuD.js",revision:null},{url:"assets/StoragesSection-WLq3mOzC.js",revision:null},{url:"assets/TenantsSection-BFyy0PuS.js",revision:null},{url:"assets/TrashSection-Do4fJv1-.js",revision:null},{url:"assets/TypeIcon-DErdypg-.js",revision:null},{url:"assets/UserMenu-CzT8ZMcz.js",revision:null},{url:"assets/UsersSection-DHw-gluy.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-BsvIGoyL.css",revision:null},{url:"assets/index-g2PR9b4Z.js",revision:null},{url:"assets/linkapi-BlMe0KQz.js",revision:null},{url:"assets/problems-CIQ2Dkrp.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/transport-BAFVxX7o.js",revision:null}];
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
