// The demo's start: a busy or malformed DEMO_PORT ends it with one line naming the
// fix and status 1, before anything is started.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import net from "node:net";
import path from "node:path";

import { root } from "./harness.mjs";

function runDemo(port) {
  return spawnSync(process.execPath, [path.join(root, "examples", "demo.mjs")], {
    env: { ...process.env, DEMO_PORT: port },
    encoding: "utf8",
    timeout: 30000,
  });
}

test("a busy port is named with a free one to use instead", async () => {
  const busy = net.createServer();
  await new Promise((resolve) => busy.listen(0, "127.0.0.1", resolve));
  const { port } = busy.address();
  try {
    const r = runDemo(String(port));
    assert.equal(r.status, 1);
    assert.equal(r.stdout, "");
    const m = r.stderr.match(/^demo: port (\d+) is busy; set DEMO_PORT=(\d+) or another free port, as in: DEMO_PORT=(\d+) make demo\n$/);
    assert.ok(m, r.stderr);
    assert.equal(Number(m[1]), port);
    assert.equal(m[2], m[3]);
    assert.ok(Number(m[2]) > port);
  } finally {
    await new Promise((resolve) => busy.close(resolve));
  }
});

test("a DEMO_PORT that is no port number is refused", () => {
  for (const bad of ["abc", "0", "65536", "80.5"]) {
    const r = runDemo(bad);
    assert.equal(r.status, 1, bad);
    assert.equal(r.stderr, `demo: DEMO_PORT must be a port number from 1 to 65535, not ${JSON.stringify(bad)}\n`);
  }
});
