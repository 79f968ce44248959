// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"0e123c6112a4"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-DaPcUJF7.js",revision:null},{url:"assets/AdminPage-B5KeGLWj.js",revision:null},{url:"assets/AppearanceSection-DesMUQrB.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/Dialog-DclFADy6.js",revision:null},{url:"assets/DropPage-BjieW86f.js",revision:null},{url:"assets/FilesPage-Tx-mJfdy.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-BlFjSTcv.css",revision:null},{url:"assets/GrantsSection-ChrErtL3.js",revision:null},{url:"assets/GroupsSection-DjBKhyAu.js",revision:null},{url:"assets/LinksSection-Cvab2xOi.js",revision:null},{url:"assets/LoginPage-CYLfD_1n.js",revision:null},{url:"assets/Notice-fDl0efqv.js",revision:null},{url:"assets/OncePassword-T9u5s4Re.js",revision:null},{url:"assets/RolesSection-DnSWLNlb.js",revision:null},{url:"assets/SettingsSection-Br5t3_F-.js",revision:null},{url:"assets/SharePage-CkXHu7xR.js",revision:null},{url:"assets/StoragesSection-DcGqDPmI.js",revision:null},{url:"assets/TenantsSection-Cb7O8MeO.js",revision:null},{url:"assets/TrashSection-DdQgnDOu.js",revision:null},{url:"assets/TypeIcon-wjiUBf1L.js",revision:null},{url:"assets/UserMenu-DYslY9FR.js",revision:null},{url:"assets/UsersSection-CxKWIZ6G.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-CiVMK6kU.js",revision:null},{url:"assets/index-NP0uoMVy.css",revision:null},{url:"assets/linkapi-X8IpNUuY.js",revision:null},{url:"assets/problems-BsPFfOr-.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/transport-B3zVw8cT.js",revision:null}];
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
