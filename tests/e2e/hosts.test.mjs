// End-to-end: the official MCP TypeScript SDK against an upstream whose operation names
// hold slashes, as GitHub's do: the category loads under host-safe tool names, the SDK
// sees their hints and titles, and a native call reaches the upstream.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";

import { ToolListChangedNotificationSchema } from "@modelcontextprotocol/sdk/types.js";

import { connect, text, waitFor } from "./harness.mjs";

const document = {
  openapi: "3.0.3",
  info: { title: "Slashed Names API", version: "1" },
  paths: {
    "/repos/{owner}/{repo}/issues": {
      post: {
        operationId: "issues/create",
        tags: ["issues"],
        summary: "Create an issue",
        parameters: [
          { name: "owner", in: "path", required: true, schema: { type: "string" } },
          { name: "repo", in: "path", required: true, schema: { type: "string" } },
        ],
        requestBody: {
          content: {
            "application/json": {
              schema: { type: "object", required: ["title"], properties: { title: { type: "string" } } },
            },
          },
        },
        responses: { 201: { description: "created" } },
      },
      get: {
        operationId: "issues/list-for-repo",
        tags: ["issues"],
        summary: "List repository issues",
        parameters: [
          { name: "owner", in: "path", required: true, schema: { type: "string" } },
          { name: "repo", in: "path", required: true, schema: { type: "string" } },
        ],
        responses: { 200: { description: "ok" } },
      },
    },
  },
};

let upstream;
let url;
const requests = [];
let session;
let listChanged = 0;

before(async () => {
  upstream = http.createServer((req, res) => {
    let body = "";
    req.on("data", (c) => { body += c; });
    req.on("end", () => {
      if (req.url === "/openapi.json") {
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(JSON.stringify(document));
        return;
      }
      requests.push({ method: req.method, url: req.url, body });
      res.writeHead(req.method === "POST" ? 201 : 200, { "Content-Type": "application/json" });
      res.end(req.method === "POST" ? JSON.stringify({ number: 7, ...JSON.parse(body) }) : "[]");
    });
  });
  await new Promise((resolve) => upstream.listen(0, "127.0.0.1", resolve));
  url = `http://127.0.0.1:${upstream.address().port}`;
  session = await connect(url);
  session.client.setNotificationHandler(ToolListChangedNotificationSchema, () => { listChanged++; });
});

after(async () => {
  await session?.client.close();
  await new Promise((resolve) => upstream?.close(resolve));
});

const call = (name, args) => session.client.callTool({ name, arguments: args });

test("instructions and meta-tool hints", async () => {
  assert.match(session.client.getInstructions(), /^This server fronts the HTTP API "Slashed Names API" through five tools\./);
  const { tools } = await session.client.listTools();
  const search = tools.find((t) => t.name === "searchOperations");
  assert.deepEqual(search.annotations, { readOnlyHint: true, openWorldHint: false });
});

test("a category with slashed names loads under host-safe names and runs", async () => {
  const before = listChanged;
  const loaded = await call("loadToolset", { categories: ["issues"] });
  assert.equal(text(loaded), "Loaded 2 operation(s) as native tools: issues/create → issues_create, " +
    "issues/list-for-repo → issues_list-for-repo.\n" +
    "They now appear in your tool list with full typed schemas; call them directly.\n" +
    "2 operation(s) loaded in total. Call unloadToolset to remove them.");
  assert.ok(await waitFor(() => listChanged > before), "list_changed notification reached the SDK");

  const { tools } = await session.client.listTools();
  for (const t of tools) assert.match(t.name, /^[A-Za-z0-9_-]{1,48}$/);
  const create = tools.find((t) => t.name === "issues_create");
  assert.ok(create, "issues_create is a native tool");
  assert.equal(create.title, "Create an issue");
  assert.equal(create.description, "issues/create — Create an issue");
  assert.deepEqual(create.annotations,
    { readOnlyHint: false, destructiveHint: false, idempotentHint: false, openWorldHint: true });
  assert.deepEqual(create.inputSchema.required, ["owner", "repo", "title"]);
  const list = tools.find((t) => t.name === "issues_list-for-repo");
  assert.deepEqual(list.annotations, { readOnlyHint: true, openWorldHint: true });

  const made = await call("issues_create", { owner: "octo", repo: "hello", title: "Bug" });
  assert.equal(made.isError, undefined, text(made));
  assert.deepEqual(JSON.parse(text(made)), { number: 7, title: "Bug" });
  assert.deepEqual(requests.at(-1), { method: "POST", url: "/repos/octo/hello/issues", body: '{"title":"Bug"}' });

  const unloaded = await call("unloadToolset", { operations: ["issues_create", "issues/list-for-repo"] });
  assert.equal(text(unloaded), "Unloaded 2 operation(s): issues/create, issues/list-for-repo. 0 still loaded.");
  await assert.rejects(call("issues_create", { owner: "o", repo: "r", title: "t" }), /tool 'issues_create' not found/);
});
