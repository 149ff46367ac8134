// A real MCP client (the TypeScript SDK) as the AI tool: it starts `brannox mcp` over stdio and
// prints one JSON line per step for the test to check.
//   node client.mjs <brannox> <project> bound|unbound
//   node client.mjs <brannox> <project> attachment <agent> <public_id>
//   node client.mjs <brannox> <project> platform <platform origin>
// The platform mode is unbound against the SDK's own server (platform.mjs): a call that logs, the
// platform forgetting its sessions, and a cancelled call.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { LoggingMessageNotificationSchema, ToolListChangedNotificationSchema } from "@modelcontextprotocol/sdk/types.js";

const [bin, project, mode, extra, publicId] = process.argv.slice(2);
const agent = mode === "attachment" ? extra : "bob";
const started = Date.now();
const out = (step, value) => console.log(JSON.stringify({ step, ms: Date.now() - started, value }));

const unbound = mode === "unbound" || mode === "platform";
const args = unbound ? ["mcp"] : ["mcp", "--agent", agent];
const transport = new StdioClientTransport({ command: bin, args, cwd: project, env: process.env, stderr: "inherit" });
const client = new Client({ name: "sdk-e2e", version: "1.0.0" });
let listChanged;
const changed = new Promise((resolve) => (listChanged = resolve));
client.setNotificationHandler(ToolListChangedNotificationSchema, () => listChanged(true));
const logs = [];
let slowStarted;
const slowRunning = new Promise((resolve) => (slowStarted = resolve));
client.setNotificationHandler(LoggingMessageNotificationSchema, (n) => {
  logs.push(n.params.data);
  if (n.params.data === "slow started") slowStarted();
});
const errors = [];
client.onerror = (e) => errors.push(String(e));

const names = (r) => r.tools.map((t) => t.name);
try {
  await client.connect(transport);
  out("initialize", { server: client.getServerVersion(), capabilities: client.getServerCapabilities() });
  out("tools/list", names(await client.listTools()));
  if (unbound) {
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
  if (mode === "platform") {
    const worked = await client.callTool({ name: "work", arguments: {} });
    out("work", { result: worked, logs: [...logs] });
    const forgot = await fetch(`${extra}/forget`, { method: "POST" });
    out("forget", forgot.status);
    out("after forgetting", await client.callTool({ name: "whoami", arguments: {} }));
    const stop = new AbortController();
    const slow = client.callTool({ name: "slow", arguments: {} }, undefined, { signal: stop.signal }).then(
      (r) => ({ answered: r }),
      (e) => ({ refused: String(e) }),
    );
    await slowRunning;
    stop.abort("the user changed their mind");
    out("slow", await slow);
    out("after cancelling", await client.callTool({ name: "whoami", arguments: {} }));
    out("errors", errors);
  }
  if (mode === "attachment") {
    out("save_attachment", await client.callTool({ name: "save_attachment", arguments: { public_id: publicId } }));
  }
  await client.close();
  out("closed", true);
} catch (e) {
  out("error", String(e && e.stack ? e.stack : e));
  process.exitCode = 1;
}
