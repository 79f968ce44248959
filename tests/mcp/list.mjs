// Lists the tools of an MCP server with the SDK's streamable HTTP client:
// node list.mjs URL TOKEN prints the sorted tool names on one line, then
// the initialize answer's server identity and protocol version as JSON.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, token] = process.argv.slice(2);
const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: "tavmo-test", version: "1.0.0" });
try {
  await client.connect(transport);
  const { tools } = await client.listTools();
  console.log(tools.map((t) => t.name).sort().join(" "));
  console.log(JSON.stringify({ server: client.getServerVersion(), protocol: transport.protocolVersion ?? null }));
  await client.close();
} catch (e) {
  console.log(`ERROR ${e.message}`);
  process.exit(2);
}
