// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"075ff0aa66c6"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-BBIM8M3x.js",revision:null},{url:"assets/AdminPage-CWGLL2RV.js",revision:null},{url:"assets/AppearanceSection-DaPYTv_5.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/Dialog-CxxFq8J6.js",revision:null},{url:"assets/DropPage-BbpdDRIr.js",revision:null},{url:"assets/FilesPage-4kuAgb1i.css",revision:null},{url:"assets/FilesPage-ChUd7S0L.js",revision:null},{url:"assets/GrantsSection-BlFjSTcv.css",revision:null},{url:"assets/GrantsSection-D9EqU0i6.js",revision:null},{url:"assets/GroupsSection-HHApdmUT.js",revision:null},{url:"assets/LinksSection-CcUUYOkO.js",revision:null},{url:"assets/LoginPage-DWxr-FcM.js",revision:null},{url:"assets/Notice-B-149Rbx.js",revision:null},{url:"assets/OncePassword-eIOorVMU.js",revision:null},{url:"assets/RolesSection-CFJzqP3a.js",revision:null},{url:"assets/SettingsSection-CW3iesnN.js",revision:null},{url:"assets/SharePage-BJYrTUik.js",revision:null},{url:"assets/StoragesSection-JWgDGG72.js",revision:null},{url:"assets/TenantsSection-D4jVvLa8.js",revision:null},{url:"assets/TrashSection-CxhP_tkw.js",revision:null},{url:"assets/TypeIcon-Bz6eXuhA.js",revision:null},{url:"assets/UserMenu-HJlGN3rF.js",revision:null},{url:"assets/UsersSection-D9HO0fdi.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-25dJknbe.css",revision:null},{url:"assets/index-5Ayb8pux.js",revision:null},{url:"assets/linkapi-BqTm1P9V.js",revision:null},{url:"assets/problems-C1bBb96U.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/transport-BUN7WZbF.js",revision:null}];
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
