// The anchor of bridge_bench: a minimal stdio→HTTP forwarder for an MCP server.
//   node mcp_forwarder.mjs <mcp url> <token>
// One JSON-RPC frame a line in; each is POSTed as it comes and its answer written when it is back.
import { createInterface } from "node:readline";

const [url, token] = process.argv.slice(2);
let session = "";

async function forward(line) {
  const headers = {
    "Content-Type": "application/json",
    Accept: "application/json, text/event-stream",
    Authorization: `Bearer ${token}`,
  };
  if (session) headers["Mcp-Session-Id"] = session;
  const res = await fetch(url, { method: "POST", headers, body: line });
  const sid = res.headers.get("mcp-session-id");
  if (sid) session = sid;
  const text = await res.text();
  if (text.trim()) process.stdout.write(text.trim() + "\n");
}

const rl = createInterface({ input: process.stdin, crlfDelay: Infinity });
const pending = new Set();
rl.on("line", (line) => {
  if (!line.trim()) return;
  const p = forward(line).catch((e) => process.stderr.write(`forwarder: ${e}\n`));
  pending.add(p);
  p.finally(() => pending.delete(p));
});
rl.on("close", async () => {
  await Promise.all(pending);
});
