// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"ef1c06d25fc0"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-CzTW1foe.js",revision:null},{url:"assets/AdminPage-akGHD9SB.js",revision:null},{url:"assets/AppearanceSection-C99IdlQl.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/Dialog-D0SBAk4R.js",revision:null},{url:"assets/DropPage-BHkPGGUW.js",revision:null},{url:"assets/FilesPage-Bh2xDUfI.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-BlFjSTcv.css",revision:null},{url:"assets/GrantsSection-C3MTRTV2.js",revision:null},{url:"assets/GroupsSection-B7G5bs9c.js",revision:null},{url:"assets/LinksSection-uLUYQcHr.js",revision:null},{url:"assets/LoginPage-B7MjfSFd.js",revision:null},{url:"assets/Notice-B4aDTqd8.js",revision:null},{url:"assets/OncePassword-CwGpEUFb.js",revision:null},{url:"assets/RolesSection-s44FNo1H.js",revision:null},{url:"assets/SearchSection-CxyHv518.js",revision:null},{url:"assets/SettingsSection-CY3N20MT.js",revision:null},{url:"assets/SharePage-DjXZP2ZV.js",revision:null},{url:"assets/StoragesSection-BsmK8VYo.js",revision:null},{url:"assets/TenantsSection-KMsa0M6R.js",revision:null},{url:"assets/ThumbnailsSection-C2YhnpzZ.js",revision:null},{url:"assets/TrashSection-016vf42D.js",revision:null},{url:"assets/TypeIcon-CqRuftEc.js",revision:null},{url:"assets/UserMenu-DOx8M8vC.js",revision:null},{url:"assets/UsersSection-BDqoJiQr.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-Bbgl3LmT.css",revision:null},{url:"assets/index-DFK_oHfl.js",revision:null},{url:"assets/linkapi-CNiFVA_b.js",revision:null},{url:"assets/problems-DEy8ezqf.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/transport-C72bwq5T.js",revision:null}];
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
