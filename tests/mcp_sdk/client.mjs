// A real MCP client (the TypeScript SDK) as the AI tool: it starts `brannox mcp` over stdio and
// prints one JSON line per step for the test to check.
//   node client.mjs <brannox> <project> bound|unbound
//   node client.mjs <brannox> <project> attachment <agent> <public_id>
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { ToolListChangedNotificationSchema } from "@modelcontextprotocol/sdk/types.js";

const [bin, project, mode, agent = "bob", publicId] = process.argv.slice(2);
const started = Date.now();
const out = (step, value) => console.log(JSON.stringify({ step, ms: Date.now() - started, value }));

const args = mode === "unbound" ? ["mcp"] : ["mcp", "--agent", agent];
const transport = new StdioClientTransport({ command: bin, args, cwd: project, env: process.env, stderr: "inherit" });
const client = new Client({ name: "sdk-e2e", version: "1.0.0" });
let listChanged;
const changed = new Promise((resolve) => (listChanged = resolve));
client.setNotificationHandler(ToolListChangedNotificationSchema, () => listChanged(true));

const names = (r) => r.tools.map((t) => t.name);
try {
  await client.connect(transport);
  out("initialize", { server: client.getServerVersion(), capabilities: client.getServerCapabilities() });
  out("tools/list", names(await client.listTools()));
  if (mode === "unbound") {
    const refused = await client.callTool({ name: "whoami", arguments: {} });
    out("refused", refused);
    const bound = await client.callTool({ name: "use_agent", arguments: { username: "bob" } });
    out("use_agent", bound);
    let timer;
    const timeout = new Promise((resolve) => (timer = setTimeout(() => resolve(false), 10000)));
    out("list_changed", await Promise.race([changed, timeout]));
    clearTimeout(timer);  // a pending timer would keep node running
    out("tools/list again", names(await client.listTools()));
  }
  out("tools/call", await client.callTool({ name: "whoami", arguments: {} }));
  if (mode === "attachment") {
    out("save_attachment", await client.callTool({ name: "save_attachment", arguments: { public_id: publicId } }));
  }
  await client.close();
  out("closed", true);
} catch (e) {
  out("error", String(e && e.stack ? e.stack : e));
  process.exitCode = 1;
}
