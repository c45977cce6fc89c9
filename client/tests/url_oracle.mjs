// Reads a JSON array of URL texts on standard input and prints, for each, what the WHATWG URL
// parser of Node makes of it: {"ok": false} or {"ok": true, "protocol", "hostname", "port", "pathname"}.
import { readFileSync } from "node:fs";

const inputs = JSON.parse(readFileSync(0, "utf8"));
const answers = inputs.map((text) => {
  try {
    const u = new URL(text);
    return { ok: true, protocol: u.protocol, hostname: u.hostname, port: u.port, pathname: u.pathname };
  } catch {
    return { ok: false };
  }
});
process.stdout.write(JSON.stringify(answers));
