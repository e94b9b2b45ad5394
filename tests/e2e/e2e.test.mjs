// End-to-end: the official MCP TypeScript SDK spawns the built server against the example
// FastAPI upstream and exercises every meta-tool, native tools and list_changed.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";

import { ToolListChangedNotificationSchema } from "@modelcontextprotocol/sdk/types.js";

import { connect, freePort, startUpstream, text, waitFor } from "./harness.mjs";

let port;
let upstream;
let session;
let listChanged = 0;

before(async () => {
  port = await freePort();
  upstream = await startUpstream(port, 1);
  session = await connect(upstream.url);
  session.client.setNotificationHandler(ToolListChangedNotificationSchema, () => { listChanged++; });
});

after(async () => {
  await session?.client.close();
  await upstream?.stop();
});

const call = (name, args) => session.client.callTool({ name, arguments: args });

test("identity and the five meta-tools", async () => {
  assert.deepEqual(session.client.getServerVersion(), { name: "korvaxis-mcp", version: "0.1.0" });
  assert.equal(session.client.getServerCapabilities().tools.listChanged, true);
  const { tools } = await session.client.listTools();
  assert.deepEqual(tools.map((t) => t.name),
    ["callOperation", "describeOperation", "loadToolset", "searchOperations", "unloadToolset"]);
  const describe = tools.find((t) => t.name === "describeOperation");
  assert.deepEqual(describe.inputSchema.required, ["name"]);
  assert.deepEqual(describe.inputSchema.properties.detail.enum, ["signature", "full"]);
  assert.match(session.log.text, new RegExp(`connected to ${upstream.url}; loaded 9 tools`));
});

test("searchOperations: overview, category and keyword", async () => {
  const overview = text(await call("searchOperations", {}));
  assert.match(overview, /^9 operations in 4 categories\./);
  assert.match(overview, /\n {2}authors \(1\)\n {2}books \(5\)\n {2}loans \(2\)\n {2}other \(1\)\n$/);
  const books = text(await call("searchOperations", { category: "BOOKS" }));
  assert.match(books, /^5 operation\(s\) matched, 5 shown:\n/);
  assert.match(books, / {2}getBook — GET \/books\/\{book_id\} — Get one book\n/);
  const keyword = text(await call("searchOperations", { query: "  LEND " }));
  assert.match(keyword, /^1 operation\(s\) matched, 1 shown, best first:\n {2}lendBook — POST \/loans — Lend a book to a member\n/);
  assert.ok(keyword.endsWith("to run."));
});

test("describeOperation: signature, full schema and suggestions", async () => {
  const sig = text(await call("describeOperation", { name: "createBook" }));
  assert.equal(sig.split("\n")[0], "createBook  (POST /books)");
  // FastAPI wraps the enum reference in allOf, which has no type of its own.
  assert.match(sig, /\n {2}genre: any \(required\) — Shelf the book goes on\n/);
  assert.match(sig, /\n {2}subtitle: string\|null — Subtitle, if any\n/);
  assert.match(sig, /\n {2}authors: Author\[\] — Who wrote it\n/);
  const full = text(await call("describeOperation", { name: " createBook ", detail: "full" }));
  assert.match(full, /\nSchema:\n\{\n {2}"definitions": \{/);
  assert.match(full, /\n\nExample arguments:\n\{\n {2}"genre": "\.\.\.",\n {2}"title": "\.\.\.",\n {2}"year": 0\n\}\n$/);
  const unknown = await call("describeOperation", { name: "getbook" });
  assert.equal(unknown.isError, true);
  assert.equal(text(unknown), "Unknown operation \"getbook\". Use searchOperations to find it. Did you mean: getBook?");
});

test("callOperation: coercion, upstream errors and progressive help", async () => {
  const ok = await call("callOperation", { name: "getBook", arguments: { book_id: "1" } });
  assert.equal(ok.isError, undefined);
  assert.equal(JSON.parse(text(ok)).title, "The Left Hand of Darkness");
  assert.match(text(ok), /^\{\n {2}"title": "The Left Hand of Darkness",\n/);

  const first = await call("callOperation", { name: "getBook", arguments: { book_id: 99 } });
  assert.equal(first.isError, true);
  assert.equal(text(first), "[BOOK_NOT_FOUND] no book with id 99 — call listBooks to see the ids\n\n" +
    "Hint: call describeOperation(\"getBook\") to see the arguments, or describeOperation(\"getBook\", \"full\") for the full schema.");
  const second = await call("callOperation", { name: "getBook", arguments: {} });
  assert.equal(text(second), "missing required argument(s): book_id\n\n--- arguments ---\n" +
    "getBook  (GET /books/{book_id})\nGet one book\nArguments:\n  book_id: integer (required)\n");
  const third = await call("callOperation", { name: "getBook", arguments: { book_id: "x" } });
  assert.match(text(third), /^api error: 422 Unprocessable Entity — .*\n\n--- full schema ---\ngetBook {2}\(GET/s);

  const created = await call("callOperation", {
    name: "createBook",
    arguments: { title: "Ficciones", genre: "fiction", year: "1944", authors: '[{"name":"Jorge Luis Borges","born":"1899"}]' },
  });
  assert.equal(created.isError, undefined, text(created));
  const book = JSON.parse(text(created));
  assert.equal(book.year, 1944);
  assert.deepEqual(book.authors, [{ name: "Jorge Luis Borges", born: 1899 }]);

  const list = await call("callOperation", { name: "listBooks", arguments: { genre: "fiction", limit: "5" } });
  assert.deepEqual(JSON.parse(text(list)).map((b) => b.title), ["The Left Hand of Darkness", "Ficciones"]);
});

test("callOperation: large integers and arrays reach the upstream as it reads them", async () => {
  // 2^53 - 1 goes into the path with its own digits (not 9.007199254740991e+15).
  const big = await call("callOperation", { name: "getBook", arguments: { book_id: Number.MAX_SAFE_INTEGER } });
  assert.equal(big.isError, true);
  assert.match(text(big), /^\[BOOK_NOT_FOUND\] no book with id 9007199254740991 — call listBooks to see the ids\n/);
  // An array query argument is one ids=… pair per element; the order of the books is the shelf's.
  const some = await call("callOperation", { name: "listBooks", arguments: { ids: [3, 1] } });
  assert.equal(some.isError, undefined, text(some));
  assert.deepEqual(JSON.parse(text(some)).map((b) => b.id), [1, 3]);
  const none = await call("callOperation", { name: "listBooks", arguments: { ids: [1000000], limit: 5 } });
  assert.deepEqual(JSON.parse(text(none)), []);
});

test("loadToolset and unloadToolset: native tools, list_changed, native calls", async () => {
  const before = listChanged;
  const loaded = await call("loadToolset", { categories: "loans", operations: ["getBook", "nope"] });
  assert.equal(text(loaded), "Loaded 3 operation(s) as native tools: deleteLoan, getBook, lendBook.\n" +
    "They now appear in your tool list with full typed schemas; call them directly.\n" +
    "Unknown (skipped): nope.\n3 operation(s) loaded in total. Call unloadToolset to remove them.");
  assert.ok(await waitFor(() => listChanged > before), "list_changed notification reached the SDK");
  const { tools } = await session.client.listTools();
  const lend = tools.find((t) => t.name === "lendBook");
  assert.ok(lend, "lendBook is a native tool");
  assert.deepEqual(lend.inputSchema.required, ["book_id", "member"]);

  const lent = await call("lendBook", { book_id: "2", member: "Ada" });
  assert.equal(lent.isError, undefined, text(lent));
  assert.equal(JSON.parse(text(lent)).book_id, 2);
  const again = await call("lendBook", { book_id: 2, member: "Bob" });
  assert.equal(again.isError, true);
  assert.equal(text(again), "[ALREADY_LENT] book 2 is already lent — return it first with deleteLoan");

  const n = listChanged;
  const unloaded = await call("unloadToolset", { all: "True" });
  assert.equal(text(unloaded), "Unloaded 3 operation(s): deleteLoan, getBook, lendBook. 0 still loaded.");
  assert.ok(await waitFor(() => listChanged > n));
  await assert.rejects(call("lendBook", { book_id: 1, member: "Cy" }), /tool 'lendBook' not found/);
});

test("upstream restart with a changed app refreshes loaded tools", async () => {
  await call("loadToolset", { operations: ["listBooks", "deleteLoan"] });
  await upstream.stop();
  assert.ok(await waitFor(() => /lost connection to /.test(session.log.text), 25000), session.log.text);
  const down = await call("callOperation", { name: "health", arguments: {} });
  assert.match(text(down), /^network error: /);

  upstream = await startUpstream(port, 2);
  assert.ok(await waitFor(() => /reconnected to .*; loaded 8 tools/.test(session.log.text), 25000), session.log.text);
  const { tools } = await session.client.listTools();
  const names = tools.map((t) => t.name);
  assert.ok(!names.includes("deleteLoan"), "an operation the new document dropped is unloaded");
  const listBooks = tools.find((t) => t.name === "listBooks");
  assert.ok(listBooks.inputSchema.properties.since, "the loaded tool carries the new document's schema");
  const recent = await call("listBooks", { since: "1950" });
  assert.deepEqual(JSON.parse(text(recent)).map((b) => b.year), [1969, 1988]);
});
