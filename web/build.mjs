// Bundles the front end into dist/ (app.js and app.css), which the service serves under /assets/dist/.
// `node build.mjs --if-changed` skips the work when no source is newer than the last bundle. What the
// page loads later (the Markdown renderer) goes into chunks of its own beside app.js.
import * as esbuild from 'esbuild';
import { existsSync, mkdirSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, 'dist');
const stamp = join(out, '.stamp');

function newest(path) {
  const st = statSync(path);
  if (!st.isDirectory()) return st.mtimeMs;
  let t = st.mtimeMs;
  for (const name of readdirSync(path)) t = Math.max(t, newest(join(path, name)));
  return t;
}

if (process.argv.includes('--if-changed') && existsSync(stamp)) {
  const inputs = ['src', 'build.mjs', 'package-lock.json', 'tsconfig.json'].map((p) => newest(join(here, p)));
  if (Math.max(...inputs) <= statSync(stamp).mtimeMs) process.exit(0);
}

mkdirSync(out, { recursive: true });
// Chunk names carry their content's hash: the ones of earlier builds go.
for (const name of readdirSync(out)) if (name.startsWith('chunk-')) rmSync(join(out, name), { force: true });
const result = await esbuild.build({
  absWorkingDir: here,
  entryPoints: { app: 'src/main.tsx' },
  outdir: out,
  bundle: true,
  splitting: true,
  chunkNames: 'chunk-[hash]',
  format: 'esm',
  target: ['chrome110', 'firefox115', 'safari16'],
  jsx: 'automatic',
  jsxImportSource: 'preact',
  minify: true,
  sourcemap: 'linked',
  legalComments: 'linked',
  metafile: true,
  logLevel: 'warning',
});
writeFileSync(join(out, 'meta.json'), JSON.stringify(result.metafile));
writeFileSync(stamp, new Date().toISOString() + '\n');
