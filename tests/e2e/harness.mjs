// Shared pieces for the end-to-end tests and the demo: the example upstream as a child
// process, and an MCP SDK client that spawns the built server binary over stdio.
import { spawn } from "node:child_process";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { setTimeout as sleep } from "node:timers/promises";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const serverBinary = process.env.KORVAXIS_BIN ?? path.join(root, "build", "korvaxis-mcp");

export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Starts examples/library_api.py on 127.0.0.1:port and waits until it serves its document.
export async function startUpstream(port, version = 1) {
  const child = spawn("/usr/bin/python3", [path.join(root, "examples", "library_api.py"), "--port", String(port),
    "--version", String(version)], { stdio: ["ignore", "inherit", "inherit"] });
  const url = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 200; i++) {
    if (child.exitCode !== null) throw new Error(`example upstream exited with ${child.exitCode}`);
    try {
      const res = await fetch(`${url}/openapi.json`);
      if (res.ok) return { child, url, stop: () => stopChild(child) };
    } catch {
      // not listening yet
    }
    await sleep(50);
  }
  stopChild(child);
  throw new Error("example upstream did not start");
}

export async function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once("exit", resolve));
  child.kill("SIGTERM");
  await Promise.race([exited, sleep(5000)]);
  if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
}

// Spawns the server with KORVAXIS_API_URL=url and connects an SDK client to it.
// stderr collects the server's log lines.
export async function connect(url) {
  const transport = new StdioClientTransport({
    command: serverBinary,
    args: [],
    env: { ...process.env, KORVAXIS_API_URL: url },
    stderr: "pipe",
  });
  const log = { text: "" };
  transport.stderr?.on("data", (chunk) => { log.text += chunk.toString(); });
  const client = new Client({ name: "korvaxis-e2e", version: "1.0.0" });
  await client.connect(transport);
  return { client, transport, log };
}

export function text(result) {
  return result.content?.[0]?.text ?? "";
}

export async function waitFor(predicate, timeoutMs = 20000, stepMs = 100) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (await predicate()) return true;
    await sleep(stepMs);
  }
  return false;
}
