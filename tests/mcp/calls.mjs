// Lists the tools and makes several calls in one session of the SDK's
// streamable HTTP client:
// node calls.mjs URL TOKEN '[["tool", {args}], ...]' prints one JSON object
// {tools: [{name, description}], results: [result per call]}. Every tool's
// input and output schema is compiled in strict mode first (a schema a
// client cannot compile fails the run); a call whose arguments its input
// schema refuses gets {"client_refused": errors} and is still sent, so the
// server's own refusal is shown beside it. A protocol error prints
// "ERROR <code> <message>" and exits 2.
import Ajv from "ajv";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, token, calls] = process.argv.slice(2);
const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: "tavmo-test", version: "1.0.0" });
try {
  await client.connect(transport);
  const { tools } = await client.listTools();
  const ajv = new Ajv({ strict: true, allErrors: true });
  const inputs = new Map();
  for (const t of tools) {
    try {
      inputs.set(t.name, ajv.compile(t.inputSchema));
      if (t.outputSchema) ajv.compile(t.outputSchema);
    } catch (e) {
      throw new Error(`schema of ${t.name}: ${e.message}`);
    }
  }
  const results = [];
  for (const [name, args] of JSON.parse(calls || "[]")) {
    const check = inputs.get(name);
    const refused = check && !check(args ?? {}) ? check.errors.map((e) => `${e.instancePath} ${e.message}`) : null;
    try {
      const r = await client.callTool({ name, arguments: args ?? {} });
      results.push(refused ? { ...r, client_refused: refused } : r);
    } catch (e) {
      results.push({ protocol_error: `${e.code ?? ""} ${e.message}`, client_refused: refused });
    }
  }
  console.log(JSON.stringify({ tools: tools.map((t) => ({ name: t.name, description: t.description })), results }));
  await client.close();
} catch (e) {
  console.log(`ERROR ${e.code ?? ""} ${e.message}`);
  process.exit(2);
}
