// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"2c9ce7b106ef"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-D7hrS6WN.js",revision:null},{url:"assets/AdminPage-BYQSY6ET.js",revision:null},{url:"assets/AppearanceSection-Dmhec0VA.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/Dialog-Bf3Om_Ve.js",revision:null},{url:"assets/DropPage-BmK7UgpV.js",revision:null},{url:"assets/FilesPage-BwvYRgxO.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-BlFjSTcv.css",revision:null},{url:"assets/GrantsSection-CnYU0jLx.js",revision:null},{url:"assets/GroupsSection-CZJgXje4.js",revision:null},{url:"assets/LinksSection-C2cmoCvP.js",revision:null},{url:"assets/LoginPage-ysQo7nXl.js",revision:null},{url:"assets/Notice-CO6xJ9Qe.js",revision:null},{url:"assets/OncePassword-DFrMcTWN.js",revision:null},{url:"assets/RolesSection-BJwwGHeC.js",revision:null},{url:"assets/SettingsSection-DrIHvTus.js",revision:null},{url:"assets/SharePage-Czrnw24h.js",revision:null},{url:"assets/StoragesSection-D7kbcbH4.js",revision:null},{url:"assets/TenantsSection-BOg3g9Hx.js",revision:null},{url:"assets/TrashSection-BcLWe4se.js",revision:null},{url:"assets/TypeIcon-Dq3wyCZu.js",revision:null},{url:"assets/UserMenu-DBWUdgk8.js",revision:null},{url:"assets/UsersSection-DFxQPzEQ.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-CpXcXkJX.js",revision:null},{url:"assets/index-xaGwiq9F.css",revision:null},{url:"assets/linkapi-BIOQShfA.js",revision:null},{url:"assets/problems-BsPFfOr-.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/transport-CSSACDlO.js",revision:null}];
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
