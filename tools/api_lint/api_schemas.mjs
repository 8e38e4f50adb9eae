// The API documents as plain, fully resolved objects, and the check of a value against one of
// their schemas, text layers included: a schema whose `contentMediaType` is application/json and
// that has a `contentSchema` describes a text whose decoded JSON the inner schema describes (the
// WebSocket messages are JSON inside JSON).
import { Ajv2020 } from 'ajv/dist/2020.js';
import addFormats from 'ajv-formats';
import { bundle, createConfig } from '@redocly/openapi-core';
import { Parser, fromFile } from '@asyncapi/parser';

// Unknown keywords are annotations here (OpenAPI's `example`, the AsyncAPI parser's ids).
const ajv = new Ajv2020({ strict: false, allErrors: true });
addFormats(ajv);
ajv.addFormat('int64', { type: 'number', validate: (n) => Number.isInteger(n) });

const compiled = new WeakMap();

function compile(schema) {
  let validate = compiled.get(schema);
  if (!validate) {
    validate = ajv.compile(schema);
    compiled.set(schema, validate);
  }
  return validate;
}

// The problems of `value` against `schema` as texts; none when it matches.
export function check(value, schema, where = 'value') {
  const validate = compile(schema);
  if (!validate(value)) {
    return validate.errors.map((e) => `${where}${e.instancePath} ${e.message}${e.params?.allowedValue !== undefined ? ` (${JSON.stringify(e.params.allowedValue)})` : ''}`);
  }
  const inner = schema.contentSchema;
  if (schema.contentMediaType === 'application/json' && inner && typeof value === 'string') {
    let decoded;
    try {
      decoded = JSON.parse(value);
    } catch (error) {
      return [`${where} is not JSON text: ${error.message}`];
    }
    return check(decoded, inner, `${where} decoded`);
  }
  return [];
}

// The innermost schema of a layered one, and the value decoded down to it (undefined when a
// layer does not decode).
export function innermost(schema, value) {
  while (schema.contentMediaType === 'application/json' && schema.contentSchema) {
    if (typeof value !== 'string') return { schema: schema.contentSchema, value: undefined };
    try {
      value = JSON.parse(value);
    } catch {
      value = undefined;
    }
    schema = schema.contentSchema;
  }
  return { schema, value };
}

export async function loadOpenApi(file) {
  const config = await createConfig({});
  const { bundle: result, problems } = await bundle({ ref: file, config, dereference: true });
  const errors = problems.filter((p) => p.severity === 'error');
  if (errors.length > 0) throw new Error(`${file}: ${errors.map((p) => p.message).join('; ')}`);
  return result.parsed;
}

export async function loadAsyncApi(file) {
  const { document, diagnostics } = await fromFile(new Parser(), file).parse();
  if (!document) throw new Error(`${file}: ${diagnostics.filter((d) => d.severity === 0).map((d) => d.message).join('; ')}`);
  return document.json();
}
