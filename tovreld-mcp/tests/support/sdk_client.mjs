// Drives tovreld-mcp with the official MCP TypeScript SDK, as an assistant would:
//   node sdk_client.mjs <sdk-dir> <bridge> <daemon-url> <calls-json>
// <calls-json> is a list of [tool, arguments]. Prints one JSON object: what the client
// learned at connect time, the tool list and each call's result (or the error it threw).
import { pathToFileURL } from 'node:url';

const [sdkDir, bridge, daemonUrl, callsJson] = process.argv.slice(2);
const load = (path) => import(pathToFileURL(`${sdkDir}/dist/esm/${path}`).href);
const { Client } = await load('client/index.js');
const { StdioClientTransport } = await load('client/stdio.js');

const transport = new StdioClientTransport({
  command: bridge,
  args: ['--tovreld-url', daemonUrl],
  stderr: 'pipe',
});
let stderr = '';
transport.stderr?.on('data', (chunk) => { stderr += chunk; });

const client = new Client({ name: 'tovrel-sdk-check', version: '1.0.0' });
await client.connect(transport);
const report = {
  server: client.getServerVersion(),
  capabilities: client.getServerCapabilities(),
  instructions: client.getInstructions(),
  tools: (await client.listTools()).tools,
  calls: [],
};
await client.ping();
for (const [name, args] of JSON.parse(callsJson)) {
  try {
    report.calls.push({ name, result: await client.callTool({ name, arguments: args }) });
  } catch (error) {
    report.calls.push({ name, error: String(error) });
  }
}
await client.close();
report.stderr = stderr;
process.stdout.write(JSON.stringify(report));
