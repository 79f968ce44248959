// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"e5595c1aed03"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-SWYWqUr5.js",revision:null},{url:"assets/AdminPage-CV5__3JU.js",revision:null},{url:"assets/Dialog-CMemY_dg.js",revision:null},{url:"assets/DropPage-CmCEGS2i.js",revision:null},{url:"assets/FilesPage-BmFbrw-t.js",revision:null},{url:"assets/GroupsSection-CMmyRhy1.js",revision:null},{url:"assets/LinksSection-CWTUsWM-.js",revision:null},{url:"assets/LoginPage-CJ9_M8r8.js",revision:null},{url:"assets/Notice-DZuaAerS.js",revision:null},{url:"assets/OncePassword-UcwJvcgb.js",revision:null},{url:"assets/RolesSection-R6Ea_3rO.js",revision:null},{url:"assets/SettingsSection-Bg47Mhh2.js",revision:null},{url:"assets/SharePage-FwGQry3Y.js",revision:null},{url:"assets/StoragesSection-BaxwI6yc.js",revision:null},{url:"assets/TenantsSection-VMxCxUgL.js",revision:null},{url:"assets/TrashSection-Bqq2sLJM.js",revision:null},{url:"assets/TypeIcon-BUIZHTcm.js",revision:null},{url:"assets/UserMenu-B9wzEFxd.js",revision:null},{url:"assets/UsersSection-Z6KwLBRe.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-BsvIGoyL.css",revision:null},{url:"assets/index-D6ue0MaB.js",revision:null},{url:"assets/linkapi-Cl7NtCLT.js",revision:null},{url:"assets/problems-CIQ2Dkrp.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/transport-CVdJns2j.js",revision:null}];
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
