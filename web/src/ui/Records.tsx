// Memories and the audit log.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { api } from '../api';
import { useStore } from '../hooks';
import { t } from '../i18n';
import { attempt } from '../store';
import type { AuditEntry, Memory } from '../types';
import { confirmDialog, formatTime } from './common';

export function MemoriesView() {
  const projectId = useStore((s) => s.projectId);
  const [all, setAll] = useState(false);
  const [items, setItems] = useState<Memory[]>([]);
  const [content, setContent] = useState('');
  const [tags, setTags] = useState('');
  const [scope, setScope] = useState('project');
  const load = async () => {
    const r = await attempt(() => api.memories(all ? '' : projectId));
    if (r) setItems(r.memories);
  };
  useEffect(() => void load(), [projectId, all]);
  const add = async (e: Event) => {
    e.preventDefault();
    const r = await attempt(() => api.addMemory(content, scope === 'global' ? '' : projectId, tags, scope));
    if (r) {
      setContent('');
      setTags('');
      await load();
    }
  };
  return (
    <div class="page">
      <header class="view-head">
        <h1>{t('memories')}</h1>
        <label class="inline check"><input type="checkbox" checked={all} onChange={(e) => setAll(e.currentTarget.checked)} /><span>{t('allProjects')}</span></label>
      </header>
      <form class="card row wrap" onSubmit={add}>
        <input class="grow" value={content} placeholder={t('memoryContent')} aria-label={t('memoryContent')} onInput={(e) => setContent(e.currentTarget.value)} />
        <input value={tags} placeholder={t('tags')} aria-label={t('tags')} onInput={(e) => setTags(e.currentTarget.value)} />
        <select value={scope} aria-label={t('scope')} onChange={(e) => setScope(e.currentTarget.value)}>
          <option value="project">{t('scopeProject')}</option>
          <option value="global">{t('scopeGlobal')}</option>
        </select>
        <button type="submit" class="primary">{t('addMemory')}</button>
      </form>
      {!items.length ? <p class="muted">{t('noMemories')}</p> : null}
      <ul class="cards">
        {items.map((m) => (
          <li key={m.id} class="card memory">
            <p>{m.content}</p>
            <div class="row">
              <span class="muted small">{m.scope}{m.tags ? ` · ${m.tags}` : ''} · {formatTime(m.created_at)}</span>
              <span class="spacer" />
              <button type="button" class="danger small" onClick={async () => {
                if (!(await confirmDialog(`${t('delete')}：${m.content.slice(0, 60)}`))) return;
                if (await attempt(() => api.deleteMemory(m.id))) await load();
              }}>{t('delete')}</button>
            </div>
          </li>
        ))}
      </ul>
    </div>
  );
}

export function AuditView() {
  const projectId = useStore((s) => s.projectId);
  const [all, setAll] = useState(false);
  const [limit, setLimit] = useState(200);
  const [entries, setEntries] = useState<AuditEntry[]>([]);
  const [action, setAction] = useState('');
  const [status, setStatus] = useState('');
  const [text, setText] = useState('');
  const load = async () => {
    const r = await attempt(() => api.audit(all ? '' : projectId, limit));
    if (r) setEntries(r.audit);
  };
  useEffect(() => void load(), [projectId, all, limit]);
  const actions = useMemo(() => Array.from(new Set(entries.map((e) => e.action))).sort(), [entries]);
  const statuses = useMemo(() => Array.from(new Set(entries.map((e) => e.status))).sort(), [entries]);
  const q = text.trim().toLowerCase();
  const shown = entries.filter((e) => (!action || e.action === action) && (!status || e.status === status) &&
    (!q || `${e.target} ${e.detail} ${e.actor}`.toLowerCase().includes(q)));
  return (
    <div class="page">
      <header class="view-head">
        <h1>{t('audit')}</h1>
        <button type="button" onClick={() => void load()}>{t('refresh')}</button>
      </header>
      <div class="card row wrap filters">
        <label class="inline check"><input type="checkbox" checked={all} onChange={(e) => setAll(e.currentTarget.checked)} /><span>{t('allProjects')}</span></label>
        <label class="inline"><span class="muted small">{t('filterAction')}</span>
          <select value={action} onChange={(e) => setAction(e.currentTarget.value)}><option value="">{t('all')}</option>{actions.map((a) => <option key={a} value={a}>{a}</option>)}</select></label>
        <label class="inline"><span class="muted small">{t('filterStatus')}</span>
          <select value={status} onChange={(e) => setStatus(e.currentTarget.value)}><option value="">{t('all')}</option>{statuses.map((a) => <option key={a} value={a}>{a}</option>)}</select></label>
        <label class="inline"><span class="muted small">{t('limit')}</span>
          <select value={String(limit)} onChange={(e) => setLimit(Number(e.currentTarget.value))}>{[50, 200, 500].map((n) => <option key={n} value={String(n)}>{n}</option>)}</select></label>
        <input class="grow" value={text} placeholder={t('filterText')} aria-label={t('filterText')} onInput={(e) => setText(e.currentTarget.value)} />
      </div>
      {!shown.length ? <p class="muted">{t('noEntries')}</p> : (
        <div class="table-wrap">
          <table class="audit">
            <thead><tr><th>{t('time')}</th><th>{t('filterAction')}</th><th>{t('target')}</th><th>{t('detail')}</th><th>{t('filterStatus')}</th><th>{t('actor')}</th></tr></thead>
            <tbody>
              {shown.map((e) => (
                <tr key={e.id} class={`st-${e.status}`}>
                  <td class="nowrap">{formatTime(e.ts)}</td><td>{e.action}</td><td class="wrap-any">{e.target}</td>
                  <td class="wrap-any">{e.detail}</td><td>{e.status}</td><td>{e.actor}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </div>
  );
}
