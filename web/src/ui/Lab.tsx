// The code lab of the open conversation: its lab folder's files, an editor, runs with streamed output
// and standard input, stop, package actions with streamed output, and the browser preview of a page.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../api';
import { useStore } from '../hooks';
import { t } from '../i18n';
import { attempt, newSession, refreshLab, startLab, store, toast, type LabRun } from '../store';
import type { LabEnv, LabFile } from '../types';
import { confirmDialog, formatSize } from './common';

const PAGE = /\.html?$/i;

// The runtimes do not change while the service runs (it probes them once), so one read serves every panel.
let envOnce: Promise<LabEnv | null> | null = null;
const loadEnv = () => (envOnce ??= api.lab.env().catch(() => ((envOnce = null), null)));

interface OpenLabFile {
  path: string;
  content: string;
  saved: string;
  language: string;
}

function languageOf(path: string): string {
  const m = /\.[^./]+$/.exec(path.toLowerCase());
  const suffix = m ? m[0] : '';
  if (suffix === '.py') return 'python';
  if (['.js', '.mjs', '.ts', '.tsx', '.jsx', '.vue'].includes(suffix)) return 'javascript';
  if (suffix === '.ps1') return 'powershell';
  return '';
}

// "Python 3.12.1" as probed, "Node.js v20.1.0" where the probe gives the number alone.
function shownVersion(name: string, version: string): string {
  if (!version) return `${name} ✓`;
  return version.toLowerCase().startsWith(name.toLowerCase().slice(0, 4)) ? version : `${name} ${version}`;
}

function Runtimes({ env }: { env: LabEnv | null }) {
  if (!env) return null;
  const rows: [string, LabEnv['python']][] = [['Python', env.python], ['Node.js', env.javascript], ['PowerShell', env.powershell]];
  return (
    <p class="lab-env muted small" data-test="lab-env">
      {rows.map(([name, r]) => (
        <span key={name} class={r.available ? 'ok' : 'off'} title={r.path}>
          {r.available ? shownVersion(name, r.version) : `${name} ${t('labMissing')}`}
        </span>
      ))}
    </p>
  );
}

function Status({ run }: { run: LabRun | undefined }) {
  if (!run) return <span class="muted">{t('labIdle')}</span>;
  if (run.error) return <span class="badge fail" data-test="lab-error">{run.error}</span>;
  if (run.state === 'starting') return <span class="badge">{t('labStarting')}</span>;
  if (run.state === 'running') return <span class="badge running">{t('running')} · {run.label}</span>;
  return (
    <span class={`badge ${run.exitCode === 0 ? 'ok' : 'fail'}`} data-test="lab-exit">
      {t('labExited', { code: run.exitCode ?? '?', s: run.duration ?? '?' })}
      {run.timedOut ? ` · ${t('labTimedOut')}` : ''}
    </span>
  );
}

function Output({ run }: { run: LabRun | undefined }) {
  const ref = useRef<HTMLPreElement>(null);
  useEffect(() => {
    const el = ref.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [run?.output]);
  return (
    <pre ref={ref} class="lab-output" data-test="lab-output" aria-label={t('labOutput')} aria-live="polite">
      {run?.output ?? ''}
    </pre>
  );
}

function FileList({ files, selected, onOpen, onDelete, onRename }: {
  files: LabFile[]; selected: string; onOpen: (f: LabFile) => void; onDelete: (f: LabFile) => void;
  onRename: (f: LabFile, to: string) => void;
}) {
  const [renaming, setRenaming] = useState<{ path: string; to: string } | null>(null);
  if (!files.length) return <p class="muted small">{t('labEmptyFolder')}</p>;
  return (
    <ul class="tree lab-files" aria-label={t('labFiles')}>
      {files.map((f) => (
        <li key={f.path} class={`tree-row ${selected === f.path ? 'active' : ''}`}>
          {renaming?.path === f.path ? (
            <form class="row" onSubmit={(e) => { e.preventDefault(); setRenaming(null); if (renaming.to.trim() && renaming.to !== f.path) onRename(f, renaming.to.trim()); }}>
              <input value={renaming.to} aria-label={t('rename')} ref={(el) => el?.focus()}
                onInput={(e) => setRenaming({ path: f.path, to: e.currentTarget.value })}
                onKeyDown={(e) => { if (e.key === 'Escape') setRenaming(null); }} />
            </form>
          ) : (
            <div class="row">
              <button type="button" class={`tree-item ${f.dir ? 'dir' : 'file'}`} data-path={f.path}
                data-depth={f.path.split('/').length - 1} disabled={f.dir} onClick={() => onOpen(f)}
                title={f.dir ? f.path : `${f.path} · ${formatSize(f.size ?? 0)}`}>
                <span class="tree-icon">{f.dir ? '▾' : '·'}</span>
                <span>{f.name}</span>
              </button>
              <span class="item-actions">
                <button type="button" class="icon" title={t('rename')} aria-label={`${t('rename')} ${f.path}`} onClick={() => setRenaming({ path: f.path, to: f.path })}>✎</button>
                <button type="button" class="icon" title={t('delete')} aria-label={`${t('delete')} ${f.path}`} onClick={() => onDelete(f)}>✕</button>
              </span>
            </div>
          )}
        </li>
      ))}
    </ul>
  );
}

function LabPanel({ sid }: { sid: string }) {
  const [env, setEnv] = useState<LabEnv | null>(null);
  const [files, setFiles] = useState<LabFile[]>([]);
  const [version, setVersion] = useState(0);
  const [file, setFile] = useState<OpenLabFile | null>(null);
  const [language, setLanguage] = useState('python');
  const [creating, setCreating] = useState<string | null>(null);
  const [stdin, setStdin] = useState('');
  const [packages, setPackages] = useState('');
  const [action, setAction] = useState('install');
  const [previewUrl, setPreviewUrl] = useState('');
  const runId = useStore((s) => s.labShown[sid] ?? '');
  const run = useStore((s) => (runId ? s.lab[runId] : undefined));
  const connection = useStore((s) => s.connection);
  const running = run?.state === 'running' || run?.state === 'starting';

  useEffect(() => { void loadEnv().then(setEnv); }, []);
  useEffect(() => {
    void attempt(() => api.lab.files(sid)).then((r) => {
      if (!r || !r.ok) return;
      setFiles(r.files);
      // A fresh panel opens the folder's script, so that Run works at once.
      if (!file) {
        const first = r.files.find((f) => f.path === 'main.py') ?? r.files.find((f) => !f.dir);
        if (first) void open(first.path);
      }
    });
  }, [sid, version]);
  // Events of a run may have been missed while the stream was away.
  useEffect(() => { if (connection === 'open' && runId && run?.state !== 'exited') void refreshLab(runId); }, [connection]);

  const dirty = Boolean(file && file.content !== file.saved);

  const open = async (path: string) => {
    if (file && file.content !== file.saved && !(await confirmDialog(`${t('unsaved')}：${file.path}`))) return;
    const r = await attempt(() => api.lab.file(sid, path));
    if (!r || !r.ok) return;
    setFile({ path, content: r.content, saved: r.content, language: languageOf(path) });
    setLanguage(languageOf(path) || 'python');
    setPreviewUrl('');
  };

  const save = async (): Promise<boolean> => {
    if (!file) return false;
    const r = await attempt(() => api.lab.saveFile(sid, file.path, file.content));
    if (!r) return false;
    setFile({ ...file, saved: file.content });
    setVersion((v) => v + 1);
    return true;
  };

  const runFile = async () => {
    if (!file || running) return;
    if (dirty && !(await save())) return;
    const name = file.path.split('/').pop() ?? file.path;
    await startLab(sid, 'lab-', name, (id) => api.lab.run({ session_id: sid, path: file.path, language, run_id: id }));
  };

  const sendInput = async (e: Event) => {
    e.preventDefault();
    if (!runId || !running) return;
    const text = stdin;
    setStdin('');
    await attempt(() => api.lab.stdin(runId, text));
  };

  const pip = async (e: Event) => {
    e.preventDefault();
    const names = packages.trim();
    if (!names && action !== 'list') return;
    await startLab(sid, 'pip-', `pip ${action}`, (id) => api.lab.pip({ session_id: sid, packages: names, action, run_id: id }));
  };

  const preview = async () => {
    const path = file && PAGE.test(file.path) ? file.path : '';
    if (file && path && dirty && !(await save())) return;
    try {
      const r = await api.lab.preview(sid, path);
      setPreviewUrl(r.url ?? '');
      if (r.ok) toast('info', t('labPreviewOpened'), r.url);
      else toast('error', r.error ?? '', r.url);
    } catch (err) {
      toast('error', err instanceof Error ? err.message : String(err));
    }
  };

  const create = async () => {
    const path = (creating ?? '').trim();
    setCreating(null);
    if (!path) return;
    if (await attempt(() => api.lab.saveFile(sid, path, ''))) {
      setVersion((v) => v + 1);
      await open(path);
    }
  };

  const remove = async (f: LabFile) => {
    if (!(await confirmDialog(`${t('delete')}：${f.path}`))) return;
    if (await attempt(() => api.lab.deleteFile(sid, f.path))) {
      if (file && (file.path === f.path || file.path.startsWith(f.path + '/'))) setFile(null);
      setVersion((v) => v + 1);
    }
  };

  const rename = async (f: LabFile, to: string) => {
    if (await attempt(() => api.lab.renameFile(sid, f.path, to))) {
      if (file?.path === f.path) setFile({ ...file, path: to, language: languageOf(to) });
      setVersion((v) => v + 1);
    }
  };

  return (
    <div class="files lab">
      <div class="files-side">
        <header class="row">
          <h1>{t('lab')}</h1>
          <span class="spacer" />
          <button type="button" class="icon" title={t('newFile')} aria-label={t('newFile')} onClick={() => setCreating('')}>＋</button>
          <button type="button" class="icon" title={t('refresh')} aria-label={t('refresh')} onClick={() => setVersion((v) => v + 1)}>↻</button>
        </header>
        {creating !== null ? (
          <form class="row" onSubmit={(e) => { e.preventDefault(); void create(); }}>
            <input value={creating} placeholder={t('fileName')} aria-label={t('fileName')} ref={(el) => el?.focus()}
              onInput={(e) => setCreating(e.currentTarget.value)} onKeyDown={(e) => { if (e.key === 'Escape') setCreating(null); }} />
            <button type="submit" class="primary">{t('add')}</button>
          </form>
        ) : null}
        <FileList files={files} selected={file?.path ?? ''} onOpen={(f) => void open(f.path)} onDelete={(f) => void remove(f)}
          onRename={(f, to) => void rename(f, to)} />
        <Runtimes env={env} />
      </div>
      <div class="files-main">
        {file ? (
          <section class="editor">
            <div class="row">
              <span class="editor-path" data-test="lab-path">{file.path}</span>
              {dirty ? <span class="badge">{t('unsaved')}</span> : null}
              <span class="spacer" />
              <label class="row small">{t('labLanguage')}
                <select value={language} aria-label={t('labLanguage')} onChange={(e) => setLanguage(e.currentTarget.value)}>
                  {(env?.languages ?? [{ id: 'python', name: 'Python' }]).map((l) => <option key={l.id} value={l.id}>{l.name}</option>)}
                </select>
              </label>
              <button type="button" onClick={() => void save()} disabled={!dirty} data-test="lab-save">{t('save')}</button>
              <button type="button" onClick={() => void preview()} data-test="lab-preview">{t('labPreview')}</button>
              <button type="button" class="primary" onClick={() => void runFile()} disabled={running || PAGE.test(file.path)} data-test="lab-run">{t('labRun')}</button>
              <button type="button" class="danger" onClick={() => void attempt(() => api.lab.stop(runId))} disabled={!running || !runId}
                data-test="lab-stop">{t('stop')}</button>
            </div>
            <textarea class="code-edit" spellcheck={false} value={file.content} aria-label={file.path}
              onInput={(e) => setFile({ ...file, content: e.currentTarget.value })}
              onKeyDown={(e) => {
                if ((e.ctrlKey || e.metaKey) && e.key === 's') { e.preventDefault(); void save(); }
                if ((e.ctrlKey || e.metaKey) && e.key === 'Enter') { e.preventDefault(); void runFile(); }
              }} />
            {previewUrl ? (
              <p class="small">{t('labPreview')}：<a href={previewUrl} target="_blank" rel="noopener noreferrer" data-test="lab-preview-link"
                title={t('labPreviewLink')}>{previewUrl}</a></p>
            ) : null}
          </section>
        ) : <p class="muted">{t('selectFile')}</p>}
        <section class="card lab-run" data-run={runId} data-state={run?.state ?? ''}>
          <div class="row"><strong>{t('labOutput')}</strong><Status run={run} /></div>
          <Output run={run} />
          <form class="row" onSubmit={(e) => void sendInput(e)}>
            <input value={stdin} placeholder={t('labStdin')} aria-label={t('labStdin')} disabled={!running}
              onInput={(e) => setStdin(e.currentTarget.value)} />
            <button type="submit" disabled={!running}>{t('labSend')}</button>
          </form>
        </section>
        <form class="row card lab-pip" onSubmit={(e) => void pip(e)}>
          <strong>pip</strong>
          <input value={packages} placeholder={t('labPackages')} aria-label={t('labPackages')} onInput={(e) => setPackages(e.currentTarget.value)} />
          <select value={action} aria-label="pip" onChange={(e) => setAction(e.currentTarget.value)}>
            <option value="install">{t('labInstall')}</option>
            <option value="uninstall">{t('labUninstall')}</option>
            <option value="list">{t('labListPackages')}</option>
          </select>
          <button type="submit" class="primary" disabled={running || (!packages.trim() && action !== 'list')} data-test="lab-pip">pip {action}</button>
        </form>
      </div>
    </div>
  );
}

export function LabView() {
  const sid = useStore((s) => s.sessionId);
  if (!sid) {
    return (
      <div class="empty">
        <p>{t('labNeedSession')}</p>
        <button type="button" class="primary" onClick={() => void newSession().then(() => store.update({ view: 'lab' }))}>{t('newChat')}</button>
      </div>
    );
  }
  return <LabPanel key={sid} sid={sid} />;
}
