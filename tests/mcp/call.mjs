// Calls one tool with the SDK's streamable HTTP client:
// node call.mjs URL TOKEN TOOL 'ARGS-JSON' prints the call's result as
// JSON; a protocol error prints "ERROR <code> <message>" and exits 2.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, token, tool, args] = process.argv.slice(2);
const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: "tavmo-test", version: "1.0.0" });
try {
  await client.connect(transport);
  // Listing first makes the client check the result against the tool's
  // output schema, as clients that list before calling do.
  await client.listTools();
  const result = await client.callTool({ name: tool, arguments: args ? JSON.parse(args) : {} });
  console.log(JSON.stringify(result));
  await client.close();
} catch (e) {
  console.log(`ERROR ${e.code ?? ""} ${e.message}`);
  process.exit(2);
}
