// Extensions: the built-ins and the installed ones with what each offers (skills for the system prompt,
// tools for the model), installed from a zip archive or a folder, enabled, disabled and deleted. The
// automation page around it also holds the schedules and the statistics.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../api';
import { useStore } from '../hooks';
import { t } from '../i18n';
import { attempt, toast } from '../store';
import type { Extension } from '../types';
import { confirmDialog, Field, formatTime } from './common';
import { SchedulesPanel } from './Schedules';
import { StatsPanel } from './Stats';

// The extensions the service seeds at every start.
const BUILTIN_NAMES = new Set(['project-brief', 'system-info', 'release-notes']);

function ExtensionCard({ ext, onChange }: { ext: Extension; onChange: () => Promise<void> }) {
  const m = ext.manifest ?? {};
  const skills = Array.isArray(m.skills) ? m.skills : [];
  const tools = Array.isArray(m.tools) ? m.tools.filter((x) => x && x.name) : [];
  const on = Boolean(ext.enabled);
  const toggle = async () => {
    if (await attempt(() => api.extensions.update(ext.id, { enabled: !on }))) await onChange();
  };
  const remove = async () => {
    if (!(await confirmDialog(t('confirmDeleteExtension', { name: ext.name })))) return;
    if (await attempt(() => api.extensions.remove(ext.id))) await onChange();
  };
  return (
    <li class={`card extension ${on ? '' : 'off'}`} data-extension={ext.name}>
      <div class="model-head">
        <strong>{ext.name}</strong>
        <span class="muted small">{ext.version}</span>
        {BUILTIN_NAMES.has(ext.name) ? <span class="badge">{t('builtin')}</span> : null}
        <span class={`badge ${on ? 'ok' : ''}`} data-test="ext-state">{on ? t('enabled') : t('disabled')}</span>
        <span class="spacer" />
        <button type="button" onClick={() => void toggle()} data-test="ext-toggle">{on ? t('disable') : t('enable')}</button>
        <button type="button" class="danger" onClick={() => void remove()} data-test="ext-delete">{t('delete')}</button>
      </div>
      {ext.description ? <p class="ext-desc">{ext.description}</p> : null}
      <div class="muted small wrap-any">
        {m.author ? <span class="inline">{t('author')}: {String(m.author)}</span> : null}
        <span class="inline">{t('path')}: <code>{ext.path}</code></span>
        <span class="inline">{formatTime(ext.installed_at)}</span>
      </div>
      {!skills.length && !tools.length ? <p class="muted small">{t('offersNothing')}</p> : null}
      {skills.length ? (
        <div class="ext-offers" data-test="ext-skills">
          <h3>{t('skills')}</h3>
          <ul>{skills.map((s, i) => <li key={i}><strong>{s.name}</strong>{s.description ? <span class="muted"> — {s.description}</span> : null}</li>)}</ul>
        </div>
      ) : null}
      {tools.length ? (
        <div class="ext-offers" data-test="ext-tools">
          <h3>{t('tools')}</h3>
          <ul>
            {tools.map((x, i) => (
              <li key={i}>
                <code>{`ext__${ext.name}__${x.name}`}</code>
                {x.sensitive !== false ? <span class="badge kind-exec">{t('sensitive')}</span> : null}
                {x.description ? <span class="muted"> — {x.description}</span> : null}
                {x.command ? <div class="mono small wrap-any muted">{x.command}</div> : null}
              </li>
            ))}
          </ul>
        </div>
      ) : null}
    </li>
  );
}

function InstallForm({ onInstalled }: { onInstalled: () => Promise<void> }) {
  const routes = useStore((s) => s.routes);
  const [source, setSource] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const canPick = routes.includes('/api/dialog/pick');
  const pick = async (kind: 'zip' | 'folder') => {
    const r = await attempt(() => api.dialog.pick({ kind }));
    if (r && typeof r.path === 'string' && r.path) setSource(r.path);
  };
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError('');
    try {
      const r = await api.extensions.install({ source: source.trim() });
      if (r.ok) {
        toast('info', t('installed', { name: r.name }));
        setSource('');
        await onInstalled();
      } else {
        // The installer's own words.
        setError(r.error);
      }
    } catch (err) {
      setError(err instanceof Error ? err.message : String(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form class="card" onSubmit={submit} data-test="ext-install">
      <h2>{t('installExtension')}</h2>
      <Field label={t('installSource')} hint={t('installSourceHint')}>
        <div class="row">
          <input name="source" value={source} onInput={(e) => setSource(e.currentTarget.value)} placeholder="/path/to/extension.zip" />
          {canPick ? <button type="button" onClick={() => void pick('zip')}>{t('pickZip')}</button> : null}
          {canPick ? <button type="button" onClick={() => void pick('folder')}>{t('pickFolder')}</button> : null}
          <button type="submit" class="primary" disabled={busy || !source.trim()} data-test="ext-install-submit">{t('install')}</button>
        </div>
      </Field>
      {error ? <p class="test-result err" role="alert" data-test="ext-install-error">{error}</p> : null}
    </form>
  );
}

export function ExtensionsPanel() {
  const [list, setList] = useState<Extension[] | null>(null);
  const load = async () => {
    const r = await attempt(() => api.extensions.list());
    if (r) setList(r.extensions);
  };
  useEffect(() => void load(), []);
  const discover = async () => {
    const r = await attempt(() => api.extensions.discover());
    if (!r) return;
    toast('info', r.discovered.length ? t('discovered', { n: r.discovered.length, names: r.discovered.join(', ') }) : t('discoveredNone'));
    await load();
  };
  return (
    <section class="panel-section" data-test="extensions">
      <InstallForm onInstalled={load} />
      <div class="row section-head">
        <h2>{t('extensions')}</h2>
        <span class="spacer" />
        <button type="button" onClick={() => void discover()} data-test="ext-discover">{t('discover')}</button>
        <button type="button" onClick={() => void load()}>{t('refresh')}</button>
      </div>
      {list && !list.length ? <p class="muted">{t('noExtensions')}</p> : null}
      <ul class="cards">{(list ?? []).map((x) => <ExtensionCard key={x.id} ext={x} onChange={load} />)}</ul>
    </section>
  );
}

type Tab = 'extensions' | 'schedules' | 'overview';

// The automation page: extensions, schedules and the statistics, each on a tab of its own, shown
// as far as the service offers their routes.
export function AutomationView() {
  const routes = useStore((s) => s.routes);
  const tabs: Tab[] = [];
  if (routes.includes('/api/extensions')) tabs.push('extensions');
  if (routes.includes('/api/schedules')) tabs.push('schedules');
  if (routes.includes('/api/stats')) tabs.push('overview');
  const [tab, setTab] = useState<Tab>('extensions');
  const current = tabs.includes(tab) ? tab : tabs[0];
  return (
    <div class="page automation">
      <header class="view-head">
        <h1>{t('automation')}</h1>
        <div class="row tabs" role="tablist">
          {tabs.map((x) => (
            <button type="button" key={x} role="tab" class={current === x ? 'on' : ''} aria-selected={current === x}
              onClick={() => setTab(x)} data-tab={x}>{t(x)}</button>
          ))}
        </div>
      </header>
      {current === 'extensions' ? <ExtensionsPanel /> : null}
      {current === 'schedules' ? <SchedulesPanel /> : null}
      {current === 'overview' ? <StatsPanel /> : null}
    </div>
  );
}
