// The API documents as plain, fully resolved objects, and the check of a value against one of
// their schemas, text layers included: a schema whose `contentMediaType` is application/json and
// that has a `contentSchema` describes a text whose decoded JSON the inner schema describes (the
// WebSocket messages are JSON inside JSON).
import { Ajv2020 } from 'ajv/dist/2020.js';
import addFormats from 'ajv-formats';
import { readFileSync } from 'node:fs';
import { dirname, resolve as resolvePath } from 'node:path';
import yaml from 'js-yaml';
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
    try {
      value = typeof value === 'string' ? JSON.parse(value) : undefined;
    } catch {
      value = undefined;
    }
    schema = schema.contentSchema;
  }
  return { schema, value };
}

// The document with every $ref replaced by what it names, in this file or a file beside it;
// extensions (`x-unrouted-answers`) included, which general bundlers leave alone. A $ref's
// sibling keys are kept over what it names.
export function loadOpenApi(file) {
  const files = new Map();
  const load = (path) => {
    if (!files.has(path)) files.set(path, yaml.load(readFileSync(path, 'utf8')));
    return files.get(path);
  };
  const resolve = (node, base, depth = 0) => {
    if (depth > 64) throw new Error(`${file}: $ref nested too deeply (a cycle?)`);
    if (Array.isArray(node)) return node.map((item) => resolve(item, base, depth));
    if (node === null || typeof node !== 'object') return node;
    if (typeof node.$ref === 'string') {
      const [target, pointer = ''] = node.$ref.split('#');
      const targetFile = target ? resolvePath(dirname(base), target) : base;
      let found = load(targetFile);
      for (const part of pointer.split('/').slice(1)) {
        found = found?.[part.replaceAll('~1', '/').replaceAll('~0', '~')];
      }
      if (found === undefined) throw new Error(`${base}: $ref ${node.$ref} names nothing`);
      const { $ref, ...siblings } = node;
      return { ...resolve(found, targetFile, depth + 1), ...resolve(siblings, base, depth) };
    }
    return Object.fromEntries(Object.entries(node).map(([key, value]) => [key, resolve(value, base, depth)]));
  };
  const absolute = resolvePath(file);
  return resolve(load(absolute), absolute);
}

export async function loadAsyncApi(file) {
  const { document, diagnostics } = await fromFile(new Parser(), file).parse();
  if (!document) throw new Error(`${file}: ${diagnostics.filter((d) => d.severity === 0).map((d) => d.message).join('; ')}`);
  return document.json();
}
