// The workspace of the open conversation's project: tree, editor with diff preview and save, new
// folder, rename, delete, bulk replace, the terminal box and the code and web search boxes.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../api';
import { useStore } from '../hooks';
import { t } from '../i18n';
import { attempt, newSession, startDirect, store, toast, type DirectRun } from '../store';
import type { DiffRow, TreeEntry } from '../types';
import { confirmDialog, DiffView, formatSize } from './common';

const MEDIA = /\.(png|jpe?g|gif|webp|bmp|ico|svg|mp4|webm|mov|m4v|mp3|wav|m4a|aac|ogg|flac)$/i;
const IMAGE = /\.(png|jpe?g|gif|webp|bmp|ico|svg)$/i;
const AUDIO = /\.(mp3|wav|m4a|aac|ogg|flac)$/i;

const parentOf = (p: string) => (p.includes('/') ? p.slice(0, p.lastIndexOf('/')) : '.');

function randomToolId(): string {
  const bytes = new Uint8Array(6);
  crypto.getRandomValues(bytes);
  return 'tool-' + Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

function Tree({ sid, onOpen, selected, version }: { sid: string; onOpen: (e: TreeEntry) => void; selected: string; version: number }) {
  const [children, setChildren] = useState<Record<string, TreeEntry[]>>({});
  const [open, setOpen] = useState<Set<string>>(new Set(['.']));
  const load = async (path: string) => {
    const r = await attempt(() => api.tree(sid, path, 1));
    if (!r || !r.ok) return;
    const direct = r.entries.filter((e) => parentOf(e.path) === path || (path === '.' && !e.path.includes('/')));
    setChildren((c) => ({ ...c, [path]: direct }));
  };
  useEffect(() => {
    setChildren({});
    void load('.');
    for (const p of open) if (p !== '.') void load(p);
  }, [sid, version]);
  const toggle = (e: TreeEntry) => {
    const next = new Set(open);
    if (next.has(e.path)) next.delete(e.path);
    else {
      next.add(e.path);
      if (!children[e.path]) void load(e.path);
    }
    setOpen(next);
  };
  const render = (path: string, depth: number): preact.JSX.Element[] =>
    (children[path] ?? []).flatMap((e) => {
      const row = (
        <li key={e.path} class={`tree-row ${selected === e.path ? 'active' : ''}`}>
          <button type="button" class={`tree-item ${e.type}`} data-path={e.path} data-depth={depth}
            onClick={() => (e.type === 'dir' ? toggle(e) : onOpen(e))}>
            <span class="tree-icon">{e.type === 'dir' ? (open.has(e.path) ? '▾' : '▸') : '·'}</span>
            <span>{e.name}</span>
          </button>
        </li>
      );
      return e.type === 'dir' && open.has(e.path) ? [row, ...render(e.path, depth + 1)] : [row];
    });
  return <ul class="tree" aria-label={t('files')}>{render('.', 0)}</ul>;
}

interface OpenFile {
  path: string;
  content: string;
  saved: string;
  info: string;
  media: boolean;
}

function Editor({ sid, file, setFile, onChanged }: { sid: string; file: OpenFile; setFile: (f: OpenFile | null) => void; onChanged: () => void }) {
  const [diff, setDiff] = useState<DiffRow[] | null>(null);
  const [busy, setBusy] = useState(false);
  const [renaming, setRenaming] = useState<string | null>(null);
  const dirty = file.content !== file.saved;
  const save = async () => {
    setBusy(true);
    const r = await attempt(() => api.writeFile(sid, file.path, file.content));
    setBusy(false);
    if (r && r.ok) {
      setFile({ ...file, saved: file.content });
      setDiff(r.diff_rows);
      toast('info', t('saved'), file.path);
      onChanged();
    }
  };
  const preview = async () => {
    const r = await attempt(() => api.diff(sid, file.path, file.content));
    if (r && r.ok) setDiff(r.rows);
  };
  const remove = async () => {
    if (!(await confirmDialog(t('confirmDeletePath', { name: file.path })))) return;
    if (await attempt(() => api.deletePath(sid, file.path))) {
      setFile(null);
      onChanged();
    }
  };
  const rename = async (dst: string) => {
    setRenaming(null);
    if (!dst.trim() || dst === file.path) return;
    if (await attempt(() => api.rename(sid, file.path, dst.trim()))) {
      setFile({ ...file, path: dst.trim() });
      onChanged();
    }
  };
  return (
    <section class="editor" aria-label={file.path}>
      <header class="row">
        <code class="editor-path">{file.path}</code>
        {dirty ? <span class="badge">{t('unsaved')}</span> : null}
        <span class="muted small">{file.info}</span>
        <span class="spacer" />
        {!file.media ? <button type="button" onClick={() => void preview()} disabled={!dirty}>{t('previewDiff')}</button> : null}
        {!file.media ? <button type="button" class="primary" onClick={() => void save()} disabled={busy || !dirty} data-test="save-file">{t('save')}</button> : null}
        <button type="button" onClick={() => setRenaming(file.path)}>{t('rename')}</button>
        <button type="button" class="danger" onClick={() => void remove()}>{t('delete')}</button>
      </header>
      {renaming !== null ? (
        <form class="row" onSubmit={(e) => { e.preventDefault(); void rename(renaming); }}>
          <input value={renaming} aria-label={t('newName')} onInput={(e) => setRenaming(e.currentTarget.value)} />
          <button type="submit" class="primary">{t('rename')}</button>
          <button type="button" onClick={() => setRenaming(null)}>{t('cancel')}</button>
        </form>
      ) : null}
      {file.media ? (
        IMAGE.test(file.path) ? <img class="media" src={api.rawUrl(sid, file.path)} alt={file.path} />
          : AUDIO.test(file.path) ? <audio class="media" controls src={api.rawUrl(sid, file.path)} />
            : <video class="media" controls src={api.rawUrl(sid, file.path)} />
      ) : (
        <textarea class="code-edit" spellcheck={false} value={file.content} aria-label={file.path}
          onInput={(e) => { setFile({ ...file, content: e.currentTarget.value }); setDiff(null); }}
          onKeyDown={(e) => { if ((e.ctrlKey || e.metaKey) && e.key === 's') { e.preventDefault(); void save(); } }} />
      )}
      {diff ? <div class="card"><h3>{t('diffTitle')}</h3><DiffView rows={diff} /></div> : null}
    </section>
  );
}

function DirectOutput({ run }: { run?: DirectRun }) {
  if (!run) return null;
  const r = run.result;
  const text = r ? (r.output || r.error || (run.output ? '' : t('noOutput'))) : run.output;
  return (
    <div class={`direct ${r ? (r.ok ? 'ok' : 'fail') : 'running'}`} data-run={run.id}>
      <div class="muted small">{run.name} · {r ? (r.ok ? t('done') : t('failed')) : t('running')}</div>
      {r && run.output && r.output !== run.output ? <pre>{run.output}</pre> : null}
      <pre class={r && !r.ok ? 'err' : ''}>{text}</pre>
    </div>
  );
}

function Tools({ sid, onChanged }: { sid: string; onChanged: () => void }) {
  const [tab, setTab] = useState<'replace' | 'terminal' | 'code' | 'web' | 'fetch'>('terminal');
  const direct = useStore((s) => s.direct);
  const [runs, setRuns] = useState<Record<string, string>>({});
  const [input, setInput] = useState<Record<string, string>>({});
  const [find, setFind] = useState('');
  const [replace, setReplace] = useState('');
  const [glob, setGlob] = useState('**/*');
  const [hits, setHits] = useState<{ text: string; hits: { path: string; count: number }[] } | null>(null);
  const val = (k: string) => input[k] ?? '';
  const setVal = (k: string, v: string) => setInput((x) => ({ ...x, [k]: v }));
  const start = async (k: string, fn: () => Promise<{ ok: boolean; run_id?: string } | null>, name: string) => {
    const r = await attempt(fn);
    if (r && r.ok && r.run_id) {
      startDirect(r.run_id, name);
      setRuns((x) => ({ ...x, [k]: r.run_id as string }));
    }
  };
  const runTerminal = () => {
    const cmd = val('terminal').trim();
    if (!cmd) return;
    const id = randomToolId();
    startDirect(id, 'run_command');
    setRuns((x) => ({ ...x, terminal: id }));
    void attempt(() => api.terminal(sid, cmd, id));
  };
  const bulk = async (apply: boolean) => {
    if (!find) return;
    const r = await attempt(() => api.batchReplace(sid, find, replace, glob || '**/*', apply));
    if (!r || !r.ok) return;
    setHits({ text: apply ? t('applied', { n: r.applied ?? 0 }) : t('hits', { n: r.total ?? r.hits.length }), hits: r.hits });
    if (apply) onChanged();
  };
  const tabs: [typeof tab, string][] = [['terminal', t('terminal')], ['replace', t('bulkReplace')], ['code', t('codeSearch')], ['web', t('webSearch')], ['fetch', t('webFetch')]];
  return (
    <section class="tools card">
      <div class="row tabs" role="tablist">
        {tabs.map(([id, label]) => <button type="button" role="tab" key={id} aria-selected={tab === id} class={tab === id ? 'on' : ''} onClick={() => setTab(id)}>{label}</button>)}
      </div>
      {tab === 'terminal' ? (
        <form class="row" onSubmit={(e) => { e.preventDefault(); runTerminal(); }}>
          <input class="mono" value={val('terminal')} placeholder={t('terminalPlaceholder')} aria-label={t('terminal')} onInput={(e) => setVal('terminal', e.currentTarget.value)} />
          <button type="submit" class="primary">{t('run')}</button>
        </form>
      ) : null}
      {tab === 'replace' ? (
        <div class="bulk">
          <div class="grid3">
            <input value={find} placeholder={t('find')} aria-label={t('find')} onInput={(e) => setFind(e.currentTarget.value)} />
            <input value={replace} placeholder={t('replaceWith')} aria-label={t('replaceWith')} onInput={(e) => setReplace(e.currentTarget.value)} />
            <input value={glob} placeholder={t('glob')} aria-label={t('glob')} onInput={(e) => setGlob(e.currentTarget.value)} />
          </div>
          <div class="row end">
            <button type="button" onClick={() => void bulk(false)} disabled={!find}>{t('dryRun')}</button>
            <button type="button" class="danger" onClick={async () => { if (await confirmDialog(`${t('apply')}：${find} → ${replace}`)) await bulk(true); }} disabled={!find}>{t('apply')}</button>
          </div>
          {hits ? (
            <div><p>{hits.text}</p><ul class="hits">{hits.hits.map((h) => <li key={h.path}><code>{h.path}</code> × {h.count}</li>)}</ul></div>
          ) : null}
        </div>
      ) : null}
      {tab === 'code' ? (
        <form class="row" onSubmit={(e) => { e.preventDefault(); const q = val('code').trim(); if (q) void start('code', () => api.searchCode(sid, q), 'search_code'); }}>
          <input value={val('code')} placeholder={t('codeSearch')} aria-label={t('codeSearch')} onInput={(e) => setVal('code', e.currentTarget.value)} />
          <button type="submit" class="primary">{t('search')}</button>
        </form>
      ) : null}
      {tab === 'web' ? (
        <form class="row" onSubmit={(e) => { e.preventDefault(); const q = val('web').trim(); if (q) void start('web', () => api.searchWeb(sid, q), 'web_search'); }}>
          <input value={val('web')} placeholder={t('webSearch')} aria-label={t('webSearch')} onInput={(e) => setVal('web', e.currentTarget.value)} />
          <button type="submit" class="primary">{t('search')}</button>
        </form>
      ) : null}
      {tab === 'fetch' ? (
        <form class="row" onSubmit={(e) => { e.preventDefault(); const q = val('fetch').trim(); if (q) void start('fetch', () => api.fetchPage(sid, q), 'web_fetch'); }}>
          <input value={val('fetch')} placeholder="https://" aria-label={t('webFetch')} onInput={(e) => setVal('fetch', e.currentTarget.value)} />
          <button type="submit" class="primary">{t('fetch')}</button>
        </form>
      ) : null}
      {tab !== 'replace' ? <DirectOutput run={runs[tab] ? direct[runs[tab]] : undefined} /> : null}
    </section>
  );
}

export function FilesView() {
  const sid = useStore((s) => s.sessionId);
  const request = useStore((s) => s.openFile);
  const [file, setFile] = useState<OpenFile | null>(null);
  const [version, setVersion] = useState(0);
  const [creating, setCreating] = useState<{ kind: 'file' | 'dir'; path: string } | null>(null);

  const openPath = async (path: string) => {
    if (!sid) return;
    if (file && file.content !== file.saved && !(await confirmDialog(`${t('unsaved')}：${file.path}`))) return;
    if (MEDIA.test(path)) {
      setFile({ path, content: '', saved: '', info: '', media: true });
      return;
    }
    const r = await attempt(() => api.readFile(sid, path));
    if (r && r.ok) setFile({ path: r.path, content: r.content, saved: r.content, info: `${t('lines', { n: r.lines })} · ${formatSize(r.size)} · ${r.encoding}`, media: false });
  };

  useEffect(() => {
    if (request && sid) {
      void openPath(request.path);
      store.update({ openFile: null });
    }
  }, [request, sid]);

  if (!sid) {
    return (
      <div class="empty"><p>{t('needSession')}</p><button type="button" class="primary" onClick={() => void newSession().then(() => store.update({ view: 'files' }))}>{t('newChat')}</button></div>
    );
  }

  const create = async () => {
    if (!creating || !creating.path.trim()) return;
    const path = creating.path.trim();
    setCreating(null);
    if (creating.kind === 'dir') {
      if (await attempt(() => api.mkdir(sid, path))) setVersion((v) => v + 1);
    } else {
      setFile({ path, content: '', saved: '\u0000', info: t('newFile'), media: false });
    }
  };

  return (
    <div class="files">
      <div class="files-side">
        <header class="row">
          <h1>{t('files')}</h1>
          <span class="spacer" />
          <button type="button" class="icon" title={t('newFile')} aria-label={t('newFile')} onClick={() => setCreating({ kind: 'file', path: '' })}>＋</button>
          <button type="button" class="icon" title={t('newFolder')} aria-label={t('newFolder')} onClick={() => setCreating({ kind: 'dir', path: '' })}>▣</button>
          <button type="button" class="icon" title={t('refresh')} aria-label={t('refresh')} onClick={() => setVersion((v) => v + 1)}>↻</button>
        </header>
        {creating ? (
          <form class="row" onSubmit={(e) => { e.preventDefault(); void create(); }}>
            <input value={creating.path} placeholder={creating.kind === 'dir' ? t('folderName') : t('fileName')} aria-label={creating.kind === 'dir' ? t('folderName') : t('fileName')}
              onInput={(e) => setCreating({ ...creating, path: e.currentTarget.value })} ref={(el) => el?.focus()} />
            <button type="submit" class="primary">{t('add')}</button>
          </form>
        ) : null}
        <Tree sid={sid} selected={file?.path ?? ''} version={version} onOpen={(e) => void openPath(e.path)} />
      </div>
      <div class="files-main">
        {file ? <Editor sid={sid} file={file} setFile={setFile} onChanged={() => setVersion((v) => v + 1)} /> : <p class="muted">{t('selectFile')}</p>}
        <Tools sid={sid} onChanged={() => setVersion((v) => v + 1)} />
      </div>
    </div>
  );
}
