// Writes the C++ source that embeds the built front end: node embed.mjs <dist> <out.cc>.
// The program serves exactly index.html, brand-mark.svg, one script and one style sheet
// under assets/; anything else in the build output is an error so it cannot go unnoticed.
import { mkdirSync, readdirSync, readFileSync, renameSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';

const [dist, out] = process.argv.slice(2);
if (!dist || !out) {
  console.error('usage: node embed.mjs <dist> <out.cc>');
  process.exit(2);
}

function walk(dir, prefix = '') {
  const files = [];
  for (const name of readdirSync(dir).sort()) {
    const full = path.join(dir, name);
    const rel = prefix ? `${prefix}/${name}` : name;
    if (statSync(full).isDirectory()) files.push(...walk(full, rel));
    else files.push(rel);
  }
  return files;
}

const types = {
  '.html': 'text/html; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};

const files = walk(dist);
const scripts = files.filter((f) => /^assets\/[^/]+\.js$/.test(f));
const sheets = files.filter((f) => /^assets\/[^/]+\.css$/.test(f));
const unexpected = files.filter(
  (f) => f !== 'index.html' && f !== 'brand-mark.svg' && !scripts.includes(f) && !sheets.includes(f),
);
if (!files.includes('index.html') || !files.includes('brand-mark.svg') || scripts.length !== 1 ||
    sheets.length !== 1 || unexpected.length > 0) {
  console.error(`embed: unexpected front-end build output: ${files.join(', ')}`);
  process.exit(1);
}

// Printable ASCII stays as it is; every other byte is a three-digit octal escape, which
// cannot swallow a following digit the way a hex escape would.
function literal(bytes) {
  const lines = [];
  let line = '';
  for (const b of bytes) {
    let piece;
    if (b === 0x22) piece = '\\"';
    else if (b === 0x5c) piece = '\\\\';
    else if (b === 0x3f) piece = '\\?';
    else if (b >= 0x20 && b < 0x7f) piece = String.fromCharCode(b);
    else piece = '\\' + b.toString(8).padStart(3, '0');
    line += piece;
    if (line.length >= 96) {
      lines.push(`    "${line}"`);
      line = '';
    }
  }
  if (line || lines.length === 0) lines.push(`    "${line}"`);
  return lines.join('\n');
}

let cc = '// Generated from the front-end build by frontend/scripts/embed.mjs. Do not edit.\n';
cc += '#include "app/assets.h"\n\nnamespace tw::app {\nnamespace {\n\n';
const entries = [];
files.forEach((f, i) => {
  const bytes = readFileSync(path.join(dist, f));
  cc += `constexpr char kFile${i}[] =\n${literal(bytes)};\n\n`;
  entries.push(`    {"${f}", "${types[path.extname(f)]}", std::string_view(kFile${i}, ${bytes.length})},`);
});
cc += `constexpr Asset kAssets[] = {\n${entries.join('\n')}\n};\n\n}  // namespace\n\n`;
cc += 'std::span<const Asset> EmbeddedAssets() { return kAssets; }\n\n}  // namespace tw::app\n';

mkdirSync(path.dirname(out), { recursive: true });
// Replace the output in one step so an interrupted run never leaves half a source file.
writeFileSync(`${out}.tmp`, cc);
renameSync(`${out}.tmp`, out);
