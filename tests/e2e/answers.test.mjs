// End-to-end: the official MCP TypeScript SDK receives binary answers as content items
// its own schemas accept: a picture as an image item, a sound as an audio item (the
// SDK negotiates a version that has them), any other file as an embedded resource.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { createHash } from "node:crypto";

import { CallToolResultSchema } from "@modelcontextprotocol/sdk/types.js";

import { connect, text } from "./harness.mjs";

// A 1x1 PNG.
const png = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==",
  "base64");
const mp3 = Buffer.from([0x49, 0x44, 0x33, 0x03, 0, 0, 0, 0, 0, 0, 0xff, 0xfb, 0x90, 0x64]);
const pdf = Buffer.from("%PDF-1.4\n%\xe2\xe3\xcf\xd3\n%%EOF\n", "latin1");

const answers = {
  "/avatar": ["image/png", png],
  "/jingle": ["audio/mpeg", mp3],
  "/invoice": ["application/pdf", pdf],
};

const document = {
  openapi: "3.0.3",
  info: { title: "Files API", version: "1" },
  paths: Object.fromEntries(Object.keys(answers).map((p) => [p, {
    get: { operationId: `get${p[1].toUpperCase()}${p.slice(2)}`, responses: { 200: { description: "ok" } } },
  }])),
};

let upstream;
let session;

before(async () => {
  upstream = http.createServer((req, res) => {
    if (req.url === "/openapi.json") {
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify(document));
      return;
    }
    const [type, bytes] = answers[req.url] ?? ["text/plain", Buffer.from("not found")];
    res.writeHead(answers[req.url] ? 200 : 404, { "Content-Type": type });
    res.end(bytes);
  });
  await new Promise((resolve) => upstream.listen(0, "127.0.0.1", resolve));
  session = await connect(`http://127.0.0.1:${upstream.address().port}`);
});

after(async () => {
  await session?.client.close();
  await new Promise((resolve) => upstream?.close(resolve));
});

const callOperation = async (name) => {
  const result = await session.client.callTool({ name: "callOperation", arguments: { name } });
  // callTool checks the result already; checked again here so a loosened SDK cannot hide a bad item.
  CallToolResultSchema.parse(result);
  return result;
};

test("a picture arrives as an image item after its text", async () => {
  const r = await callOperation("getAvatar");
  assert.equal(r.isError, undefined, text(r));
  assert.equal(r.content.length, 2);
  assert.equal(text(r), `OK (200 OK): image/png, ${png.length} bytes`);
  assert.equal(r.content[1].type, "image");
  assert.equal(r.content[1].mimeType, "image/png");
  assert.deepEqual(Buffer.from(r.content[1].data, "base64"), png);
});

test("a sound arrives as an audio item", async () => {
  const r = await callOperation("getJingle");
  assert.equal(r.content[1].type, "audio");
  assert.equal(r.content[1].mimeType, "audio/mpeg");
  assert.deepEqual(Buffer.from(r.content[1].data, "base64"), mp3);
});

test("another file arrives as an embedded resource named by its digest", async () => {
  const r = await callOperation("getInvoice");
  const digest = createHash("sha256").update(pdf).digest("hex");
  assert.equal(text(r), `OK (200 OK): application/pdf, ${pdf.length} bytes, SHA-256 ${digest}`);
  assert.equal(r.content[1].type, "resource");
  assert.equal(r.content[1].resource.mimeType, "application/pdf");
  assert.equal(r.content[1].resource.uri, `korvaxis-mcp://answers/getInvoice-${digest.slice(0, 8)}.pdf`);
  assert.deepEqual(Buffer.from(r.content[1].resource.blob, "base64"), pdf);
});
