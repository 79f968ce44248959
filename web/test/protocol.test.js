import assert from "node:assert/strict";
import { test } from "node:test";
import { fromServer, fromServerBody, toServer } from "../src/finder/protocol.js";

test("changes name their target in the body, as the endpoint reads it", () => {
  const cases = [
    // The folder on screen becomes the target.
    [{ q: "newfolder", m: "post", adapter: "local", path: "local://docs" }, { name: "new" }, { name: "new", path: "local://docs" }],
    [{ q: "delete", m: "post", adapter: "local", path: "local://docs" }, { items: [{ path: "local://docs/a", type: "file" }] },
      { items: [{ path: "local://docs/a", type: "file" }], path: "local://docs" }],
    [{ q: "rename", m: "post", adapter: "local", path: "local://" }, { item: "local://a.txt", name: "b.txt" },
      { item: "local://a.txt", name: "b.txt", path: "local://" }],
    // A move goes into the folder the component names as "item".
    [{ q: "move", m: "post", adapter: "local", path: "local://docs" }, { items: [{ path: "local://docs/a" }], item: "local://archive" },
      { items: [{ path: "local://docs/a" }], item: "local://archive", path: "local://archive" }],
    // An upload starts with no body; its form fields come from this one.
    [{ q: "upload", adapter: "local", path: "local://in" }, undefined, { path: "local://in" }],
  ];
  for (const [params, body, want] of cases) {
    const out = toServer({ url: "/api/files/manager", method: "post", headers: {}, params, body });
    assert.deepEqual(out.body, want, params.q);
    assert.equal(out.params.m, undefined, params.q);
    assert.equal(out.params.q, params.q);
  }
  const form = new FormData();
  form.append("file", new Blob(["x"]), "x.txt");
  const up = toServer({ method: "post", params: { q: "upload", path: "local://in" }, body: form });
  assert.equal(up.body.get("path"), "local://in");
  const get = toServer({ method: "get", params: { q: "index", adapter: null, path: "local://" } });
  assert.deepEqual(get.params, { q: "index", path: "local://" });
});

test("listing entries carry the sizes and seconds the component shows", () => {
  const out = fromServerBody(
    {
      adapter: "local",
      files: [
        { path: "local://a.txt", type: "file", size: 12, last_modified: 1700000000999 },
        { path: "local://d", type: "dir", size: 0 },
      ],
    },
    true,
  );
  assert.deepEqual(
    out.files.map((f) => [f.file_size, f.last_modified, f.size]),
    [[12, 1700000000, 12], [null, null, 0]],
  );
  assert.deepEqual(fromServerBody({ folders: [{ type: "dir", last_modified: 5000 }] }, true).folders[0].last_modified, 5);
});

test("refusals carry their text where the component reads it", () => {
  assert.equal(fromServerBody({ error: "insufficient permission" }, false).message, "insufficient permission");
  const envelope = { error: "read_only", message: "This storage is read-only." };
  assert.equal(fromServerBody(envelope, false).message, "This storage is read-only.");
});

test("only JSON answers are rewritten, and a signed-out answer is noticed", async () => {
  let signedOut = 0;
  const body = new Response("plain bytes", { status: 200, headers: { "Content-Type": "text/plain" } });
  assert.equal(await fromServer(body, () => signedOut++), body);
  const json = new Response(JSON.stringify({ error: "unauthenticated" }), { status: 401, headers: { "Content-Type": "application/json" } });
  const out = await fromServer(json, () => signedOut++);
  assert.equal(out.status, 401);
  assert.equal((await out.json()).message, "unauthenticated");
  assert.equal(signedOut, 1);
  // A JSON file shown or fetched keeps its bytes.
  const file = new Response('{ "files": [ 1 ] }', { status: 200, headers: { "Content-Type": "application/json" } });
  Object.defineProperty(file, "url", { value: "http://x/api/files/manager?q=preview&path=local%3A%2F%2Fa.json" });
  assert.equal(await fromServer(file), file);
});

test("after a move the folder on screen is listed again", async () => {
  const asked = [];
  const refetch = async (url) => {
    asked.push(url);
    const r = new Response(JSON.stringify({ dirname: "local://docs", files: [{ type: "file", size: 3 }] }), {
      headers: { "Content-Type": "application/json" },
    });
    Object.defineProperty(r, "url", { value: url });
    return r;
  };
  const moved = new Response(JSON.stringify({ dirname: "local://archive", files: [] }), { headers: { "Content-Type": "application/json" } });
  Object.defineProperty(moved, "url", { value: "http://x/api/files/manager?q=move&adapter=local&path=local%3A%2F%2Fdocs" });
  const out = await (await fromServer(moved, null, refetch)).json();
  assert.deepEqual(asked, ["http://x/api/files/manager?q=index&adapter=local&path=local%3A%2F%2Fdocs"]);
  assert.equal(out.dirname, "local://docs");
  assert.equal(out.files[0].file_size, 3);
});
