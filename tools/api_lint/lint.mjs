// Lints the API documents: each OpenAPI document with Redocly's recommended rules (examples held
// against their schemas included), the AsyncAPI document with the AsyncAPI parser's own
// validation and its messages' examples against their payloads. Any error or warning fails.
// Usage: node lint.mjs <openapi.yaml>... --asyncapi <asyncapi.yaml>...
import { createConfig, formatProblems, getTotals, lint } from '@redocly/openapi-core';
import { Parser, fromFile } from '@asyncapi/parser';
import { check } from './api_schemas.mjs';

const openapi = [];
const asyncapi = [];
let into = openapi;
for (const arg of process.argv.slice(2)) {
  if (arg === '--asyncapi') into = asyncapi;
  else into.push(arg);
}
if (openapi.length + asyncapi.length === 0) {
  console.error('usage: node lint.mjs <openapi.yaml>... --asyncapi <asyncapi.yaml>...');
  process.exit(2);
}

let failed = false;

const config = await createConfig({
  extends: ['recommended'],
  rules: {
    // Every answer the services give is listed, the refusals (403) included; a 4xx is not
    // what every route can give.
    'operation-4xx-response': 'off',
    // The WebSocket route's success is 101 Switching Protocols.
    'operation-2xx-response': 'off',
  },
});
for (const ref of openapi) {
  let problems;
  try {
    problems = await lint({ ref, config });
  } catch (error) {
    console.log(`${ref}: ${error.message}`);
    failed = true;
    continue;
  }
  const totals = getTotals(problems);
  if (problems.length > 0) formatProblems(problems, { format: "stylish", totals, version: "" });
  if (totals.errors + totals.warnings > 0) failed = true;
  else console.log(`${ref}: valid OpenAPI`);
}

// Spectral's severities: 0 error, 1 warning, 2 information, 3 hint.
const parser = new Parser();
for (const file of asyncapi) {
  let parsed;
  try {
    parsed = await fromFile(parser, file).parse();
  } catch (error) {
    console.log(`${file}: ${error.message}`);
    failed = true;
    continue;
  }
  const { document, diagnostics } = parsed;
  const serious = diagnostics.filter((d) => d.severity <= 1);
  for (const d of serious) {
    const where = d.path.length ? ` at ${d.path.join('.')}` : '';
    console.log(`${file}: ${['error', 'warning'][d.severity]} ${d.code}: ${d.message}${where}`);
  }
  if (!document || serious.length > 0) {
    failed = true;
    continue;
  }
  // The parser does not hold the messages' examples against their payloads; they are checked
  // here, down to the decoded layers of the text.
  const examples = Object.entries(document.json().components?.messages ?? {}).flatMap(([name, message]) =>
    (message.examples ?? []).map((example, i) => check(example.payload, message.payload, `${name} example ${example.name ?? i}`)),
  );
  for (const problem of examples.flat()) console.log(`${file}: error ${problem}`);
  if (examples.flat().length > 0) failed = true;
  else console.log(`${file}: valid AsyncAPI`);
}

process.exit(failed ? 1 : 0);
