// The anchor of hub_bench's push wake: pusher-js subscribed to one channel of a Pusher-protocol
// server, printing the monotonic time (ns, the clock of std::chrono::steady_clock) at which each
// message.sent callback runs.
//   node pusher_wake.mjs <port> <channel>
// Prints "ready" once the subscription is confirmed. Run from the folder pusher-js is installed in.
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const Pusher = require("pusher-js");
const [port, channel] = process.argv.slice(2);

const pusher = new Pusher("key", {
  cluster: "local",
  wsHost: "127.0.0.1",
  wsPort: Number(port),
  forceTLS: false,
  enabledTransports: ["ws"],
  disableStats: true,
  // The benchmark's server confirms every subscription; the signature is not checked.
  channelAuthorization: { customHandler: (_params, callback) => callback(null, { auth: "key:bench" }) },
});
const ch = pusher.subscribe(channel);
ch.bind("pusher:subscription_succeeded", () => process.stdout.write("ready\n"));
ch.bind("message.sent", () => process.stdout.write(`${process.hrtime.bigint()}\n`));
process.stdin.on("end", () => {
  pusher.disconnect();
  process.exit(0);
});
process.stdin.resume();
