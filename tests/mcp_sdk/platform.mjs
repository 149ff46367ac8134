// The MCP TypeScript SDK's own server as the platform: stateful sessions, answers as event
// streams, a tool that logs while it runs, a tool that runs until it is cancelled, and a route
// that makes it forget every session, as a restart does. Frames without a session are refused as
// the SDK's own examples refuse them. It prints its MCP URL first, then one JSON line per thing
// it saw, and ends when its standard input does.
//   node platform.mjs
import http from "node:http";
import { randomUUID } from "node:crypto";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { isInitializeRequest } from "@modelcontextprotocol/sdk/types.js";

const say = (event, value) => console.log(JSON.stringify({ event, value }));
let sessions = {};

const agentOf = (extra) => String(extra.requestInfo?.headers?.authorization ?? "").replace(/^Bearer tok-/, "");
const text = (t) => ({ content: [{ type: "text", text: t }] });

function newServer() {
  const server = new McpServer({ name: "sdk platform", version: "1.0.0" }, { capabilities: { logging: {} } });
  server.registerTool("whoami", { description: "the agent of the token" }, async (extra) =>
    text(JSON.stringify({ username: agentOf(extra) })));
  server.registerTool("work", { description: "logs while it works" }, async (extra) => {
    for (const step of [1, 2]) {
      await extra.sendNotification({ method: "notifications/message", params: { level: "info", data: `step ${step}` } });
    }
    return text("worked");
  });
  server.registerTool("slow", { description: "runs until it is cancelled" }, async (extra) => {
    await extra.sendNotification({ method: "notifications/message", params: { level: "info", data: "slow started" } });
    await new Promise((resolve) => {
      if (extra.signal.aborted) resolve();
      extra.signal.addEventListener("abort", resolve);
    });
    say("cancelled", extra.requestId);
    return text("too late");
  });
  return server;
}

function refuse(res, status, code, message) {
  res.writeHead(status, { "Content-Type": "application/json" });
  res.end(JSON.stringify({ jsonrpc: "2.0", error: { code, message }, id: null }));
}

async function readBody(req) {
  let body = "";
  for await (const chunk of req) body += chunk;
  return body ? JSON.parse(body) : undefined;
}

const httpServer = http.createServer(async (req, res) => {
  try {
    if (req.url === "/forget") {
      sessions = {};
      say("forgot", true);
      res.end("forgotten");
      return;
    }
    if (req.url !== "/mcp") return refuse(res, 404, -32601, "no such route");
    const body = req.method === "POST" ? await readBody(req) : undefined;
    const sid = req.headers["mcp-session-id"] ?? "";
    if (body && !Array.isArray(body)) say("frame", { method: body.method ?? null, id: body.id ?? null, session: sid });
    let transport = sid ? sessions[sid] : undefined;
    if (sid && !transport) return refuse(res, 404, -32001, "Session not found");
    if (!transport) {
      if (req.method !== "POST" || !isInitializeRequest(body)) {
        return refuse(res, 400, -32000, "Bad Request: No valid session ID provided");
      }
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        onsessioninitialized: (id) => {
          sessions[id] = transport;
          say("session", id);
        },
      });
      await newServer().connect(transport);
    }
    await transport.handleRequest(req, res, body);
  } catch (e) {
    say("error", String(e && e.stack ? e.stack : e));
    if (!res.headersSent) refuse(res, 500, -32603, "platform failed");
  }
});

httpServer.listen(0, "127.0.0.1", () => {
  say("listening", `http://127.0.0.1:${httpServer.address().port}`);
});
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
