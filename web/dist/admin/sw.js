// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"909cb1a60b94"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-C9km1T8o.js",revision:null},{url:"assets/AdminPage-B0cGLJ1c.js",revision:null},{url:"assets/Dialog-DfAeTeXG.js",revision:null},{url:"assets/DropPage-BwRpjIUa.js",revision:null},{url:"assets/FilesPage-DWKjvs26.js",revision:null},{url:"assets/GroupsSection-DRhudn5e.js",revision:null},{url:"assets/LinksSection-CRq9F3fs.js",revision:null},{url:"assets/LoginPage-BzVWD8mI.js",revision:null},{url:"assets/Notice-e4OwUzGV.js",revision:null},{url:"assets/OncePassword-_G-Acj3k.js",revision:null},{url:"assets/RolesSection-BwOe_eii.js",revision:null},{url:"assets/SharePage-C8BRbgE1.js",revision:null},{url:"assets/StoragesSection-Cs1JMU9Y.js",revision:null},{url:"assets/TenantsSection-1EAl6KN6.js",revision:null},{url:"assets/TrashSection-BGqNLmeO.js",revision:null},{url:"assets/TypeIcon-Cao6lpst.js",revision:null},{url:"assets/UserMenu-CEwg4Xp9.js",revision:null},{url:"assets/UsersSection-De2XHWtw.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-gpSP-zk6.css",revision:null},{url:"assets/index-mzwjDoqP.js",revision:null},{url:"assets/linkapi-t-ydETcR.js",revision:null},{url:"assets/problems-CIQ2Dkrp.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/transport-B_OJYUQa.js",revision:null}];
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
