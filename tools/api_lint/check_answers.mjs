// Holds every answer the end-to-end tests received (the JSON lines their clients recorded) against
// the API documents: an HTTP answer against the response its route and status have in the
// OpenAPI document of the service on that port (or, for a request no route takes, the document's
// `x-unrouted-answers`), with its headers and body; a WebSocket message against the messages the
// AsyncAPI document's channel sends. Fails on an answer a document does not describe, on one
// that does not match, and when there is nothing to check.
// Usage: node check_answers.mjs <record.jsonl> <openapi.yaml>... --asyncapi <asyncapi.yaml>
import { readFileSync } from 'node:fs';
import { check, innermost, loadAsyncApi, loadOpenApi } from './api_schemas.mjs';

const args = process.argv.slice(2);
const split = args.indexOf('--asyncapi');
if (args.length < 2 || split < 2 || split !== args.length - 2) {
  console.error('usage: node check_answers.mjs <record.jsonl> <openapi.yaml>... --asyncapi <asyncapi.yaml>');
  process.exit(2);
}
const [recordFile, ...openapiFiles] = args.slice(0, split);
const events = await loadAsyncApi(args[split + 1]);

// The OpenAPI document of each port, from its first server's address.
const byPort = new Map();
for (const file of openapiFiles) {
  const doc = loadOpenApi(file);
  const port = Number(new URL(doc.servers[0].url).port);
  byPort.set(port, { file, doc, chain: Object.keys(doc['x-chain-headers'] ?? {}).map((h) => h.toLowerCase()) });
}

function headerValue(headers, name) {
  const found = headers.find(([n]) => n.toLowerCase() === name.toLowerCase());
  return found ? found[1] : undefined;
}

function pathOf(target) {
  const path = target.split('?')[0];
  try {
    return decodeURIComponent(path);
  } catch {
    return path;
  }
}

// The described response for an HTTP record, or why there is none.
function describedResponse({ doc }, record) {
  const path = pathOf(record.target);
  const operation = doc.paths?.[path]?.[record.method.toLowerCase()];
  const status = String(record.status);
  if (operation) {
    const response = operation.responses?.[status] ?? operation.responses?.default;
    return response ? { response, where: `${record.method} ${path} ${status}` } : { missing: `${record.method} ${path} has no answer ${status}` };
  }
  const response = doc['x-unrouted-answers']?.responses?.[status];
  return response
    ? { response, where: `unrouted ${status}` }
    : { missing: `${record.method} ${path} is no route, and no unrouted answer is ${status}` };
}

function checkHttp(service, record) {
  const { response, where, missing } = describedResponse(service, record);
  if (missing) return [missing];
  const problems = [];
  const described = Object.fromEntries(Object.entries(response.headers ?? {}).map(([name, h]) => [name.toLowerCase(), h]));
  for (const [name, header] of Object.entries(described)) {
    const value = headerValue(record.headers, name);
    if (value === undefined) {
      if (header.required) problems.push(`header ${name} is missing`);
      continue;
    }
    if (header.schema) problems.push(...check(value, header.schema, `header ${name}`));
  }
  // The middleware's headers are listed wherever they come: an answer that carries one the
  // document does not list for it contradicts the document.
  for (const name of service.chain) {
    if (!(name in described) && headerValue(record.headers, name) !== undefined) problems.push(`header ${name} is not described`);
  }
  const contentType = headerValue(record.headers, 'Content-Type');
  const content = response.content ?? {};
  if (Object.keys(content).length === 0) {
    if (record.body !== '') problems.push(`a body where none is described: ${JSON.stringify(record.body.slice(0, 80))}`);
    if (contentType !== undefined) problems.push(`Content-Type ${contentType} where no body is described`);
  } else {
    const key = Object.keys(content).find((k) => k.toLowerCase() === (contentType ?? '').toLowerCase());
    if (key === undefined) {
      problems.push(`Content-Type ${contentType ?? '(none)'} is not one of ${Object.keys(content).join(', ')}`);
    } else if (content[key].schema) {
      let body = record.body;
      if (/^application\/json\b/i.test(key)) {
        try {
          body = JSON.parse(record.body);
        } catch (error) {
          return [...problems, `${where}: body is not JSON: ${error.message}`];
        }
      }
      problems.push(...check(body, content[key].schema, 'body'));
    }
  }
  return problems.map((p) => `${where}: ${p}`);
}

// The messages the service sends on a channel, an event's by the name its innermost schema
// pins (`event`), and the one that pins none (a client's text sent on).
const channels = new Map();
for (const operation of Object.values(events.operations ?? {})) {
  if (operation.action !== 'send') continue;
  const address = operation.channel.address;
  const entry = channels.get(address) ?? { byEvent: new Map(), other: [] };
  for (const message of operation.messages) {
    const name = innermost(message.payload, undefined).schema.properties?.event?.const;
    if (name) entry.byEvent.set(name, message);
    else entry.other.push(message);
  }
  channels.set(address, entry);
}

function checkWebSocket(record) {
  const channel = channels.get(record.path);
  if (!channel) return [`WebSocket ${record.path}: no channel of the events document`];
  if (record.binary) return [`WebSocket ${record.path}: a binary message, where the service sends text`];
  const [probe] = [...channel.byEvent.values(), ...channel.other];
  const { value } = innermost(probe.payload, record.data);
  const named = value && typeof value === 'object' && !Array.isArray(value) ? channel.byEvent.get(value.event) : undefined;
  const candidates = named ? [named] : channel.other;
  for (const message of candidates) {
    const problems = check(record.data, message.payload, 'message');
    if (problems.length === 0) return [];
    if (candidates.length === 1) return problems.map((p) => `WebSocket ${message.name}: ${p}`);
  }
  return [`WebSocket ${record.path}: matches none of ${candidates.map((m) => m.name).join(', ')}`];
}

let lines;
try {
  lines = readFileSync(recordFile, 'utf8').split('\n').filter((l) => l.trim() !== '');
} catch (error) {
  console.error(`${recordFile}: ${error.message}`);
  process.exit(1);
}

const seen = new Map();  // what was checked, by kind of answer, with its count
let failures = 0;
let skipped = 0;
for (const [index, line] of lines.entries()) {
  const record = JSON.parse(line);
  const service = byPort.get(record.port);
  if (!service) {
    skipped += 1;  // a server of the tests' own, not a service
    continue;
  }
  const problems = record.kind === 'ws' ? checkWebSocket(record) : checkHttp(service, record);
  const what = record.kind === 'ws' ? `ws ${record.path}` : `${record.method} ${pathOf(record.target)} ${record.status}`;
  const key = `${service.file.split('/').pop()}: ${what}`;
  seen.set(key, (seen.get(key) ?? 0) + 1);
  if (problems.length > 0) {
    failures += 1;
    console.log(`record ${index + 1} (${key}${record.test ? `, in ${record.test}` : ''}):\n  ${problems.join('\n  ')}`);
  }
}

for (const [key, count] of [...seen.entries()].sort()) console.log(`${String(count).padStart(5)}  ${key}`);
const checked = [...seen.values()].reduce((a, b) => a + b, 0);
console.log(`${checked} answers checked, ${failures} not as described${skipped ? `, ${skipped} from other servers` : ''}`);
if (checked === 0) {
  console.log(`${recordFile}: no answers of the services were recorded`);
  process.exit(1);
}
process.exit(failures > 0 ? 1 : 0);
