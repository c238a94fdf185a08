// A real MCP client against `parlovance --mcp`: lists the tools, calls
// search_dictations (answered by the stand-in application) and checks the
// network-path refusal of transcribe_file.
//   node mcp_client_check.mjs <parlovance> <runtime dir>
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [program, runtimeDir] = process.argv.slice(2);
const transport = new StdioClientTransport({
  command: program,
  args: ["--mcp"],
  env: { ...process.env, XDG_RUNTIME_DIR: runtimeDir },
  stderr: "inherit",
});
const client = new Client({ name: "parlovance-check", version: "1.0.0" });
await client.connect(transport);

assert.equal(client.getServerVersion().name, "Parlovance");
assert.match(client.getInstructions(), /for Linux/);

const { tools } = await client.listTools();
assert.deepEqual(
  tools.map((t) => t.name),
  ["search_dictations", "get_dictation", "list_meetings", "get_meeting", "transcribe_file", "get_transcription"],
);
const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
assert.deepEqual(byName.list_meetings.inputSchema.properties.limit, {
  type: "integer", minimum: 1, maximum: 100, default: 20, description: "Maximum number of meetings.",
});
assert.deepEqual(byName.transcribe_file.inputSchema.required, ["path"]);
assert.deepEqual(byName.transcribe_file.inputSchema.properties.output_format.enum, ["txt", "srt", "vtt"]);
assert.equal(byName.transcribe_file.annotations.readOnlyHint, false);
assert.equal(byName.get_meeting.annotations.readOnlyHint, true);

const found = await client.callTool({ name: "search_dictations", arguments: {} });
assert.equal(found.isError, false);
assert.deepEqual(found.structuredContent, { answered: 1 });

const refused = await client.callTool({ name: "transcribe_file", arguments: { path: "//host/share/a.wav" } });
assert.equal(refused.isError, true);
assert.equal(refused.content[0].text, "Use a file on this computer, not a network path.");

await client.close();
console.log("mcp client check: ok");
