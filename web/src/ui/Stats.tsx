// The statistics overview: the store's row counts and the newest runs of all projects.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../api';
import { useStore } from '../hooks';
import { t, type LabelKey } from '../i18n';
import { attempt } from '../store';
import type { RunRecord, StoreStats } from '../types';
import { formatTime } from './common';

const COUNTS: { key: keyof StoreStats & string; label: LabelKey }[] = [
  { key: 'sessions', label: 'statSessions' },
  { key: 'messages', label: 'statMessages' },
  { key: 'memories', label: 'statMemories' },
  { key: 'audit', label: 'statAudit' },
  { key: 'models', label: 'statModels' },
  { key: 'extensions', label: 'statExtensions' },
];

const STATUS_BADGE: Record<string, string> = { done: 'ok', error: 'fail', running: 'running' };

export function StatsPanel() {
  const projects = useStore((s) => s.projects);
  const [data, setData] = useState<{ stats: StoreStats; runs: RunRecord[] } | null>(null);
  const load = async () => {
    const r = await attempt(() => api.stats());
    if (r) setData(r);
  };
  useEffect(() => void load(), []);
  if (!data) return null;
  const name = (pid: string) => projects.find((p) => p.id === pid)?.name ?? pid;
  return (
    <section class="panel-section" data-test="stats">
      <div class="row section-head">
        <h2>{t('overview')}</h2>
        <span class="spacer" />
        <button type="button" onClick={() => void load()}>{t('refresh')}</button>
      </div>
      <div class="stat-grid">
        {COUNTS.map((c) => (
          <div class="card stat" key={c.key} data-stat={c.key}>
            <div class="stat-value">{Number(data.stats[c.key] ?? 0)}</div>
            <div class="muted small">{t(c.label)}</div>
          </div>
        ))}
      </div>
      <h3>{t('recentRuns')}</h3>
      {!data.runs.length ? <p class="muted">{t('noRuns')}</p> : (
        <div class="table-wrap">
          <table class="audit">
            <thead><tr><th>{t('time')}</th><th>{t('scheduleProject')}</th><th>{t('mode')}</th><th>{t('prompt')}</th><th>{t('status')}</th></tr></thead>
            <tbody>
              {data.runs.map((r) => (
                <tr key={r.id}>
                  <td class="nowrap">{formatTime(r.created_at)}</td>
                  <td>{name(r.project_id)}</td>
                  <td>{r.mode}</td>
                  <td class="wrap-any">{r.prompt.length > 120 ? r.prompt.slice(0, 120) + '…' : r.prompt}</td>
                  <td><span class={`badge ${STATUS_BADGE[r.status] ?? ''}`}>{r.status}</span></td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </section>
  );
}
