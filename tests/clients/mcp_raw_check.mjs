// Raw JSON-RPC lines to `parlovance --mcp`, for what MCP clients do not send:
// a whole conversation written at once before the input ends, requests
// before initialize, batches, malformed messages. Only the two calls of the
// first conversation are relayed to the application.
//   node mcp_raw_check.mjs <parlovance>
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { createInterface } from "node:readline";

const [program] = process.argv.slice(2);

// One server process; answer(line) sends a line and waits for the next line
// it writes.
function server() {
  const child = spawn(program, ["--mcp"], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  return {
    async answer(line) {
      child.stdin.write(line + "\n");
      const timer = new Promise((_, reject) => setTimeout(() => reject(new Error(`no answer to ${line}`)), 10000));
      const next = await Promise.race([lines.next(), timer]);
      assert.equal(next.done, false, `no answer to ${line}`);
      console.log(`raw ${line}\n -> ${next.value}`);
      return JSON.parse(next.value);
    },
    send(line) {
      child.stdin.write(line + "\n");
    },
    async close() {
      child.stdin.end();
      assert.equal(await exited, 0);
    },
  };
}

const request = (id, method, params = {}) => JSON.stringify({ jsonrpc: "2.0", id, method, params });
const initialize = (id, version) =>
  request(id, "initialize", { protocolVersion: version, capabilities: {}, clientInfo: { name: "raw", version: "1" } });
const initialized = JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" });
const invalid = (answer, id) => {
  assert.equal(answer.jsonrpc, "2.0");
  assert.deepEqual(answer.id, id);
  assert.equal(answer.error.code, -32600);
};

// Calls still under way when the input ends are answered before the server
// exits.
const whole = spawnSync(program, ["--mcp"], {
  input: [
    initialize(1, "2025-06-18"),
    initialized,
    request(2, "tools/list"),
    request(3, "tools/call", { name: "list_meetings", arguments: {} }),
    request(4, "tools/call", { name: "get_dictation", arguments: { dictation_id: "d1" } }),
  ].join("\n") + "\n",
  encoding: "utf8",
  timeout: 60000,
  stdio: ["pipe", "pipe", "inherit"],
});
console.log(`raw whole conversation -> exit ${whole.status}:\n${whole.stdout}`);
assert.equal(whole.status, 0);
const answers = whole.stdout.trim().split("\n").map((line) => JSON.parse(line));
assert.deepEqual(answers.map((answer) => answer.id).sort(), [1, 2, 3, 4]);
for (const answer of answers.filter((answer) => answer.id >= 3)) assert.equal(answer.result.isError, false);

// Before initialize only ping is served.
let s = server();
invalid(await s.answer(request(1, "tools/list")), 1);
invalid(await s.answer(request(2, "tools/call", { name: "list_meetings", arguments: {} })), 2);
invalid(await s.answer(`[${request(3, "ping")}]`), null);
assert.deepEqual(await s.answer(request(4, "ping")), { jsonrpc: "2.0", id: 4, result: {} });

// 2025-03-26 has batches: one array answers every request in it.
assert.equal((await s.answer(initialize(5, "2025-03-26"))).result.protocolVersion, "2025-03-26");
s.send(initialized);
invalid(await s.answer(initialize(6, "2025-03-26")), 6);
const batch = await s.answer(
  `[${request(10, "ping")}, ${request(11, "tools/list")}, ` +
    `${request(12, "tools/call", { name: "get_meeting", arguments: {} })}, ${initialized}, 7]`,
);
assert.ok(Array.isArray(batch), JSON.stringify(batch));
const byId = new Map(batch.map((answer) => [answer.id, answer]));
assert.equal(batch.length, 4);
assert.deepEqual(byId.get(10).result, {});
assert.equal(byId.get(11).result.tools.length, 6);
assert.equal(byId.get(12).result.isError, true);
invalid(byId.get(null), null);
invalid(await s.answer("[]"), null);

// Malformed messages.
assert.equal((await s.answer("{oops")).error.code, -32700);
invalid(await s.answer(JSON.stringify({ id: 20, method: "ping" })), 20);
invalid(await s.answer(JSON.stringify({ jsonrpc: "1.0", id: 21, method: "ping" })), 21);
assert.equal((await s.answer(JSON.stringify({ jsonrpc: "2.0", id: 22, method: "tools/list", params: [] }))).error.code, -32602);
assert.equal((await s.answer(request(23, "resources/list"))).error.code, -32601);
await s.close();

// Versions without batches refuse one as a whole.
for (const version of ["2025-06-18", "2024-11-05"]) {
  s = server();
  assert.equal((await s.answer(initialize(1, version))).result.protocolVersion, version);
  s.send(initialized);
  invalid(await s.answer(`[${request(2, "ping")}]`), null);
  await s.close();
}

console.log("mcp raw check: ok");
