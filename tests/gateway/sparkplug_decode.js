// Decodes (and, for the commands a test sends, encodes) Sparkplug B
// payloads with an implementation this project did not write (npm:
// sparkplug-payload; scripts/sparkplug-test-deps installs it).
// One request a line on stdin, one JSON line out for each:
//   <base64 payload>     -> the decoded payload (64-bit numbers as plain numbers)
//   encode <JSON object> -> {"base64": ...} of that payload, encoded
// or {"error": ...}.
"use strict";
const readline = require("readline");
const path = require("path");
const sparkplug = require(path.join(__dirname, "node_modules", "sparkplug-payload")).get("spBv1.0");

function plain(key, value) {
  // protobufjs hands 64-bit fields over as Long objects.
  if (value && typeof value === "object" && typeof value.toNumber === "function" && "low" in value) {
    return value.toNumber();
  }
  if (value instanceof Uint8Array) return Array.from(value);
  return value;
}

const lines = readline.createInterface({ input: process.stdin });
lines.on("line", (line) => {
  let out;
  try {
    if (line.startsWith("encode ")) {
      out = { base64: Buffer.from(sparkplug.encodePayload(JSON.parse(line.slice(7)))).toString("base64") };
    } else {
      out = sparkplug.decodePayload(Buffer.from(line.trim(), "base64"));
    }
  } catch (e) {
    out = { error: String(e) };
  }
  process.stdout.write(JSON.stringify(out, plain) + "\n");
});
