// A guided MCP session: starts the example library API on 127.0.0.1:8787, spawns
// korvaxis-mcp against it with the official MCP SDK client, and prints every exchange.
//
//   make demo            (or: node examples/demo.mjs, after make build and npm ci)
//   DEMO_PORT=8788 make demo   when 8787 is taken
import net from "node:net";

import { ToolListChangedNotificationSchema } from "@modelcontextprotocol/sdk/types.js";

import { connect, startUpstream, text } from "../tests/e2e/harness.mjs";

function fail(message) {
  console.error(`demo: ${message}`);
  process.exit(1);
}

// Whether 127.0.0.1:port can be bound now. Checked first because on a busy port the
// example API would fail to start, or another server's document would be served.
function portIsFree(port) {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.once("error", () => resolve(false));
    srv.listen(port, "127.0.0.1", () => srv.close(() => resolve(true)));
  });
}

const port = Number(process.env.DEMO_PORT || 8787);
if (!Number.isInteger(port) || port < 1 || port > 65535) {
  fail(`DEMO_PORT must be a port number from 1 to 65535, not ${JSON.stringify(process.env.DEMO_PORT)}`);
}
if (!(await portIsFree(port))) {
  let suggestion = "<a free port>";
  for (let p = port + 1; p <= Math.min(port + 50, 65535); p++) {
    if (await portIsFree(p)) {
      suggestion = `${p} or another free port, as in: DEMO_PORT=${p} make demo`;
      break;
    }
  }
  fail(`port ${port} is busy; set DEMO_PORT=${suggestion}`);
}
const bold = (s) => (process.stdout.isTTY ? `\x1b[1m${s}\x1b[0m` : s);
const dim = (s) => (process.stdout.isTTY ? `\x1b[2m${s}\x1b[0m` : s);
const indent = (s) => s.split("\n").map((l) => `    ${l}`).join("\n");

function step(title, note) {
  console.log(`\n${bold(`== ${title}`)}`);
  if (note) console.log(dim(note));
}

async function show(client, name, args) {
  console.log(`${bold("→ tools/call")} ${name} ${JSON.stringify(args)}`);
  const result = await client.callTool({ name, arguments: args });
  console.log(`${bold(result.isError ? "← error result" : "← result")}\n${indent(text(result))}`);
  return result;
}

const upstream = await startUpstream(port).catch((err) => fail(err.message));
console.log(`example upstream (examples/library_api.py) serving ${upstream.url}/openapi.json`);
let session;
try {
  session = await connect(upstream.url);
  const { client } = session;
  client.setNotificationHandler(ToolListChangedNotificationSchema, () => {
    console.log(`${bold("← notification")} notifications/tools/list_changed`);
  });

  step("initialize", "The SDK client spawned build/korvaxis-mcp and negotiated the protocol.");
  console.log(`server: ${JSON.stringify(client.getServerVersion())}, capabilities: ${JSON.stringify(client.getServerCapabilities())}`);
  console.log(dim(`server log: ${session.log.text.trim()}`));

  step("tools/list", "Five meta-tools instead of one tool per operation.");
  for (const t of (await client.listTools()).tools) console.log(`  ${t.name}: ${t.description.slice(0, 90)}…`);

  step("searchOperations", "No arguments: the categories. Then a keyword.");
  await show(client, "searchOperations", {});
  await show(client, "searchOperations", { query: "book" });

  step("describeOperation", "The compact signature; detail=\"full\" adds the JSON schema and an example.");
  await show(client, "describeOperation", { name: "createBook" });

  step("callOperation", "Strings are coerced to the schema's types; failures come with more help each time.");
  await show(client, "callOperation", { name: "getBook", arguments: { book_id: "1" } });
  await show(client, "callOperation", { name: "getBook", arguments: { book_id: 42 } });
  await show(client, "callOperation", { name: "getBook", arguments: {} });

  step("loadToolset", "Promote the loans category to native tools.");
  await show(client, "loadToolset", { categories: ["loans"] });
  console.log(`tools now: ${(await client.listTools()).tools.map((t) => t.name).join(", ")}`);

  step("a native call", "lendBook is now an ordinary MCP tool.");
  await show(client, "lendBook", { book_id: "3", member: "Ada" });

  step("unloadToolset");
  await show(client, "unloadToolset", { all: true });
  console.log(`\n${bold("done")}: install it (make install PREFIX=$HOME/.local, or make deb), then put the installed`);
  console.log("path in your MCP host's configuration: see README.md or korvaxis-mcp --help.");
} finally {
  await session?.client.close();
  await upstream.stop();
}
