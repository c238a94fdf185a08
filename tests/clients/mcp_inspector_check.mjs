// The MCP Inspector's command line against `parlovance --mcp`: lists the
// tools, calls each with bad arguments (refused by the server, nothing
// relayed), then with good ones (relayed to the stand-in application, which
// numbers its answers).
//   node mcp_inspector_check.mjs <mcp-inspector> <parlovance>
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";

const [inspector, program] = process.argv.slice(2);
const serverEnv = ["HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"].flatMap((name) => [
  "-e",
  `${name}=${process.env[name]}`,
]);

// One Inspector run: its exit code, the result it printed on standard
// output, and the error report it printed last on standard error.
function inspect(method, ...options) {
  const run = spawnSync(
    inspector,
    ["--cli", "--format", "json", "--method", method, ...serverEnv, ...options, "--", program, "--mcp"],
    { encoding: "utf8", timeout: 60000 },
  );
  const shown = `${method} ${options.join(" ")}\n${run.stdout}${run.stderr}`;
  assert.equal(run.error, undefined, shown);
  const parsed = (text) => {
    try {
      return JSON.parse(text);
    } catch {
      return undefined;
    }
  };
  const result = run.stdout.trim() ? parsed(run.stdout)?.result : undefined;
  const error = parsed(run.stderr.trim().split("\n").pop())?.error;
  console.log(`inspector ${method} ${options.join(" ")} -> exit ${run.status}: ${run.stdout.trim()} ${run.stderr.trim()}`);
  return { status: run.status, result, error, shown };
}

function call(tool, args) {
  return inspect("tools/call", "--tool-name", tool, "--tool-args-json", JSON.stringify(args));
}

const initialized = inspect("initialize");
assert.equal(initialized.status, 0, initialized.shown);
assert.equal(initialized.result.serverInfo.name, "Parlovance");
assert.equal(initialized.result.protocolVersion, "2025-06-18");
assert.deepEqual(initialized.result.capabilities, { tools: { listChanged: false } });

const listed = inspect("tools/list", "--strict");
assert.equal(listed.status, 0, listed.shown);
assert.deepEqual(
  listed.result.tools.map((t) => t.name),
  ["search_dictations", "get_dictation", "list_meetings", "get_meeting", "transcribe_file", "get_transcription"],
);

// The Inspector reports a tool's own error with exit code 5. It turns a
// text value into the type the schema declares (even in --tool-args-json), so
// the bad values of other types are not texts.
const bad = [
  ["search_dictations", { limit: 0 }, "Invalid arguments for search_dictations: limit must be at least 1."],
  ["search_dictations", { query: 7 }, "Invalid arguments for search_dictations: query must be a string."],
  ["get_dictation", {}, "Invalid arguments for get_dictation: dictation_id is required."],
  ["list_meetings", { limit: true }, "Invalid arguments for list_meetings: limit must be an integer."],
  ["list_meetings", { limit: 1.5 }, "Invalid arguments for list_meetings: limit must be an integer."],
  ["get_meeting", { meeting_id: "m", include_transcript: 1 }, "Invalid arguments for get_meeting: include_transcript must be a boolean."],
  ["get_meeting", { meeting_id: "m", transcript_offset: -1 }, "Invalid arguments for get_meeting: transcript_offset must be at least 0."],
  ["transcribe_file", { path: "/tmp/a.wav", output_format: "doc" }, "Invalid arguments for transcribe_file: output_format must be one of txt, srt, vtt."],
  ["transcribe_file", { path: "//host/share/a.wav" }, "Use a file on this computer, not a network path."],
  ["get_transcription", { job_id: null }, "Invalid arguments for get_transcription: job_id must be a string."],
];
for (const [tool, args, text] of bad) {
  const { status, result, error, shown } = call(tool, args);
  assert.equal(status, 5, shown);
  assert.equal(error?.code, "tool_is_error", shown);
  assert.equal(result.isError, true, shown);
  assert.equal(result.content[0].text, text, shown);
}

// The Inspector looks the tool up in the list before it calls.
const unknown = inspect("tools/call", "--tool-name", "delete_everything");
assert.equal(unknown.status, 5, unknown.shown);
assert.equal(unknown.error?.code, "tool_not_found", unknown.shown);

const good = [
  ["search_dictations", { query: "budget", limit: 5 }],
  ["get_dictation", { dictation_id: "d1" }],
  ["list_meetings", {}],
  ["get_meeting", { meeting_id: "m1", include_transcript: true, transcript_offset: 3 }],
  ["transcribe_file", { path: "/tmp/talk.wav", output_format: "srt" }],
  ["get_transcription", { job_id: "j1" }],
];
good.forEach(([tool, args], n) => {
  const { status, result, shown } = call(tool, args);
  assert.equal(status, 0, shown);
  assert.equal(result.isError, false, shown);
  assert.deepEqual(result.structuredContent, { answered: n + 1 }, shown);
});

console.log("mcp inspector check: ok");
