// Navigation, the projects (workspace folders) and the open project's conversations.
import { useEffect, useRef, useState } from 'preact/hooks';
import { memo, useStore } from '../hooks';
import { t, type LabelKey } from '../i18n';
import {
  addProject, deleteProject, deleteSession, newSession, pinProject, renameProject, selectProject, selectSession,
  setView, updateSession, type View,
} from '../store';
import type { Project, Session } from '../types';
import { confirmDialog } from './common';

// Views that come with later versions of the service: shown once it offers one of their routes.
export const LATER_VIEWS: { view: View; label: LabelKey; routes: string[] }[] = [
  { view: 'lab', label: 'lab', routes: ['/api/lab/env', '/api/lab/run'] },
  { view: 'automation', label: 'automation', routes: ['/api/extensions', '/api/schedules'] },
  { view: 'account', label: 'account', routes: ['/api/cloud/state', '/api/cloud/update'] },
  { view: 'maintenance', label: 'maintenance', routes: ['/api/config/export', '/api/selftest'] },
];

const MAIN_VIEWS: { view: View; label: LabelKey }[] = [
  { view: 'chat', label: 'chat' },
  { view: 'files', label: 'files' },
  { view: 'notes', label: 'notes' },
  { view: 'memories', label: 'memories' },
  { view: 'audit', label: 'audit' },
  { view: 'models', label: 'models' },
  { view: 'settings', label: 'settings' },
];

const isPinned = (x: { pinned: number | boolean }) => Boolean(x.pinned);
const PAGE = 60; // rows of a list shown at first and added per step

function ProjectForm({ onDone }: { onDone: () => void }) {
  const [root, setRoot] = useState('');
  const [name, setName] = useState('');
  const [busy, setBusy] = useState(false);
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    const ok = await addProject(root.trim(), name.trim());
    setBusy(false);
    if (ok) onDone();
  };
  return (
    <form class="project-form" onSubmit={submit}>
      <input value={root} onInput={(e) => setRoot(e.currentTarget.value)} placeholder={t('projectRoot')}
        aria-label={t('projectRoot')} title={t('projectRootHint')} required name="root" />
      <input value={name} onInput={(e) => setName(e.currentTarget.value)} placeholder={t('projectName')}
        aria-label={t('projectName')} name="name" />
      <div class="row end">
        <button type="button" onClick={onDone}>{t('cancel')}</button>
        <button type="submit" class="primary" disabled={busy}>{t('add')}</button>
      </div>
    </form>
  );
}

// The name of a list row being edited in place: Enter or leaving the field saves a changed, non-blank
// name; Escape keeps the old one.
function RenameInput({ value, onDone }: { value: string; onDone: (name: string | null) => void }) {
  const [text, setText] = useState(value);
  const done = useRef(false);
  const finish = (save: boolean) => {
    if (done.current) return;
    done.current = true;
    const next = text.trim();
    onDone(save && next && next !== value ? next : null);
  };
  return (
    <li class="item active">
      <input class="rename" value={text} aria-label={t('rename')} ref={(el) => el?.focus()}
        onInput={(e) => setText(e.currentTarget.value)} onBlur={() => finish(true)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') finish(true);
          if (e.key === 'Escape') finish(false);
        }} />
    </li>
  );
}

const ProjectRow = memo(function ProjectRow({ p, active }: { p: Project; active: boolean }) {
  const [editing, setEditing] = useState(false);
  if (editing)
    return <RenameInput value={p.name} onDone={(name) => { setEditing(false); if (name) void renameProject(p, name); }} />;
  return (
    <li class={`item ${active ? 'active' : ''}`} data-project={p.id}>
      <button type="button" class="item-main" onClick={() => void selectProject(p.id)} title={p.root}
        onDblClick={() => setEditing(true)}>
        {isPinned(p) ? <span class="pin-mark" aria-label={t('pinned')}>📌</span> : null}
        <span class="item-title">{p.name}</span>
      </button>
      <span class="item-actions">
        <button type="button" class="icon" title={t('rename')} aria-label={t('rename')} onClick={() => setEditing(true)}>✎</button>
        <button type="button" class="icon" title={isPinned(p) ? t('unpin') : t('pin')} aria-label={isPinned(p) ? t('unpin') : t('pin')}
          onClick={() => void pinProject(p, !isPinned(p))}>{isPinned(p) ? '⊖' : '⊕'}</button>
        <button type="button" class="icon" title={t('delete')} aria-label={t('delete')}
          onClick={async () => { if (await confirmDialog(t('confirmDeleteProject', { name: p.name }))) await deleteProject(p); }}>✕</button>
      </span>
    </li>
  );
});

const SessionRow = memo(function SessionRow({ s, active, running }: { s: Session; active: boolean; running: boolean }) {
  const [editing, setEditing] = useState(false);
  if (editing)
    return <RenameInput value={s.title} onDone={(title) => { setEditing(false); if (title) void updateSession(s.id, { title }); }} />;
  return (
    <li class={`item ${active ? 'active' : ''}`} data-session={s.id}>
      <button type="button" class="item-main" onClick={() => { void selectSession(s.id); setView('chat'); }}
        onDblClick={() => setEditing(true)}>
        {isPinned(s) ? <span class="pin-mark" aria-label={t('pinned')}>📌</span> : null}
        {running ? <span class="run-dot" aria-label={t('running')} /> : null}
        <span class="item-title">{s.title}</span>
      </button>
      <span class="item-actions">
        <button type="button" class="icon" title={t('rename')} aria-label={t('rename')} onClick={() => setEditing(true)}>✎</button>
        <button type="button" class="icon" title={isPinned(s) ? t('unpin') : t('pin')} aria-label={isPinned(s) ? t('unpin') : t('pin')}
          onClick={() => void updateSession(s.id, { pinned: !isPinned(s) })}>{isPinned(s) ? '⊖' : '⊕'}</button>
        <button type="button" class="icon" title={t('delete')} aria-label={t('delete')}
          onClick={async () => { if (await confirmDialog(t('confirmDeleteSession', { name: s.title }))) await deleteSession(s.id); }}>✕</button>
      </span>
    </li>
  );
});

export function Sidebar() {
  const app = useStore((s) => s.app);
  const view = useStore((s) => s.view);
  const routes = useStore((s) => s.routes);
  const projects = useStore((s) => s.projects);
  const projectId = useStore((s) => s.projectId);
  const sessions = useStore((s) => s.sessions[s.projectId]);
  const sessionId = useStore((s) => s.sessionId);
  // A text, so that the list renders again only when the set of running conversations changes.
  const runningKey = useStore((s) => Object.values(s.runs).filter((r) => r.status === 'running').map((r) => r.sessionId).sort().join(' '));
  const [adding, setAdding] = useState(false);
  const [limit, setLimit] = useState(PAGE);
  const [projectLimit, setProjectLimit] = useState(PAGE);
  useEffect(() => setLimit(PAGE), [projectId]);
  const running = new Set(runningKey.split(' '));
  const list = sessions ?? [];
  const later = LATER_VIEWS.filter((v) => v.routes.some((r) => routes.includes(r)));
  return (
    <aside class="sidebar">
      <div class="brand">
        <span class="logo" aria-hidden="true">◆</span>
        <span class="brand-name">{app.name}</span>
        <span class="version">{app.version}</span>
      </div>
      <nav class="nav" aria-label="views">
        {[...MAIN_VIEWS, ...later].map((v) => (
          <button type="button" key={v.view} class={view === v.view ? 'on' : ''} aria-current={view === v.view ? 'page' : undefined}
            onClick={() => setView(v.view)} data-view={v.view}>{t(v.label)}</button>
        ))}
      </nav>
      <section class="side-section projects">
        <header>
          <h2>{t('projects')}</h2>
          <button type="button" class="icon" title={t('newProject')} aria-label={t('newProject')} onClick={() => setAdding(!adding)}>＋</button>
        </header>
        {adding ? <ProjectForm onDone={() => setAdding(false)} /> : null}
        {projects.length ? (
          <ul class="list" onScroll={(e) => {
            const el = e.currentTarget;
            if (projectLimit < projects.length && el.scrollTop + el.clientHeight > el.scrollHeight - 200) setProjectLimit(projectLimit + PAGE);
          }}>
            {projects.slice(0, projectLimit).map((p) => <ProjectRow key={p.id} p={p} active={p.id === projectId} />)}
            {projectLimit < projects.length ? (
              <li><button type="button" class="more" onClick={() => setProjectLimit(projectLimit + PAGE)}>{t('showMore', { n: projects.length - projectLimit })}</button></li>
            ) : null}
          </ul>
        ) : <p class="muted">{t('noProject')}</p>}
      </section>
      <section class="side-section sessions">
        <header>
          <h2>{t('conversations')}</h2>
          <button type="button" class="icon" title={t('newChat')} aria-label={t('newChat')} disabled={!projectId}
            onClick={() => void newSession()} data-test="new-session">＋</button>
        </header>
        <ul class="list" onScroll={(e) => {
          const el = e.currentTarget;
          if (limit < list.length && el.scrollTop + el.clientHeight > el.scrollHeight - 300) setLimit(limit + PAGE);
        }}>
          {list.slice(0, limit).map((s) => <SessionRow key={s.id} s={s} active={s.id === sessionId} running={running.has(s.id)} />)}
          {limit < list.length ? (
            <li><button type="button" class="more" onClick={() => setLimit(limit + PAGE)}>{t('showMore', { n: list.length - limit })}</button></li>
          ) : null}
        </ul>
      </section>
    </aside>
  );
}
