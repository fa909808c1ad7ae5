// Scheduled prompts: the list with when each fires next and how its last firing went, the form that
// creates one, enable and disable, run now, delete, and the firings heard on the event stream.
import { useEffect, useState } from 'preact/hooks';
import { api, type ScheduleInput } from '../api';
import { useStore } from '../hooks';
import { t } from '../i18n';
import { attempt, toast } from '../store';
import type { Schedule } from '../types';
import { confirmDialog, Field, formatTime } from './common';

interface FormState {
  name: string;
  prompt: string;
  project_id: string;
  interval: string;
  daily_at: string;
}

const formOf = (s: Schedule | null, projectId: string): FormState => ({
  name: s?.name ?? '', prompt: s?.prompt ?? '', project_id: s?.project_id ?? projectId,
  interval: s && s.interval_minutes > 0 ? String(s.interval_minutes) : '', daily_at: s?.daily_at ?? '',
});

// The service reads the interval as a whole number; an empty field is none.
const inputOf = (f: FormState): ScheduleInput => ({
  name: f.name.trim(), prompt: f.prompt, project_id: f.project_id, interval_minutes: Math.trunc(Number(f.interval) || 0),
  daily_at: f.daily_at.trim(),
});

function ScheduleForm({ initial, onDone }: { initial: Schedule | null; onDone: (saved: boolean) => Promise<void> }) {
  const projects = useStore((s) => s.projects);
  const projectId = useStore((s) => s.projectId);
  const [f, setF] = useState<FormState>(formOf(initial, projectId || projects[0]?.id || ''));
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const set = (part: Partial<FormState>) => setF((x) => ({ ...x, ...part }));
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError('');
    try {
      const r = await api.schedules.create(inputOf(f));
      if (!r.ok) {
        setError(r.error);
        return;
      }
      // The service changes only a schedule's enabled state, so an edit is a new schedule that
      // takes the old one's place (and keeps it disabled when it was).
      if (initial) {
        if (!initial.enabled) await attempt(() => api.schedules.update(r.schedule.id, { enabled: false }));
        await attempt(() => api.schedules.remove(initial.id));
      }
      await onDone(true);
    } catch (err) {
      setError(err instanceof Error ? err.message : String(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form class="card schedule-form" onSubmit={submit} data-test="schedule-form">
      <h2>{initial ? t('editSchedule') : t('newSchedule')}</h2>
      <div class="grid2">
        <Field label={t('scheduleName')}>
          <input name="name" value={f.name} placeholder="定时任务" onInput={(e) => set({ name: e.currentTarget.value })} />
        </Field>
        <Field label={t('scheduleProject')}>
          <select name="project_id" value={f.project_id} onChange={(e) => set({ project_id: e.currentTarget.value })}>
            {projects.map((p) => <option key={p.id} value={p.id}>{p.name}</option>)}
            {f.project_id && !projects.some((p) => p.id === f.project_id) ? <option value={f.project_id}>{f.project_id} {t('projectMissing')}</option> : null}
          </select>
        </Field>
        <Field label={t('intervalMinutes')}>
          <input name="interval_minutes" type="number" min="0" step="1" value={f.interval} onInput={(e) => set({ interval: e.currentTarget.value })} />
        </Field>
        <Field label={t('dailyAt')}>
          <input name="daily_at" value={f.daily_at} placeholder="08:00" pattern="\d{1,2}:\d{2}" onInput={(e) => set({ daily_at: e.currentTarget.value })} />
        </Field>
      </div>
      <Field label={t('schedulePrompt')}>
        <textarea name="prompt" rows={4} value={f.prompt} onInput={(e) => set({ prompt: e.currentTarget.value })} />
      </Field>
      <p class="hint">{t('scheduleHint')}{initial ? ' ' + t('editReplaces') : ''}</p>
      {error ? <p class="test-result err" role="alert" data-test="schedule-error">{error}</p> : null}
      <div class="row end">
        <button type="button" onClick={() => void onDone(false)}>{t('cancel')}</button>
        <button type="submit" class="primary" disabled={busy} data-test="schedule-save">{t('save')}</button>
      </div>
    </form>
  );
}

function rhythm(s: Schedule): string {
  if (s.interval_minutes > 0) return t('everyMinutes', { n: s.interval_minutes });
  if (s.daily_at) return t('dailyAtTime', { time: s.daily_at });
  return '';
}

function ScheduleRow({ s, onEdit, onChange }: { s: Schedule; onEdit: () => void; onChange: () => Promise<void> }) {
  const projects = useStore((st) => st.projects);
  const canRun = useStore((st) => st.routes.includes('/api/schedules/{sid}/run'));
  const on = Boolean(s.enabled);
  const project = projects.find((p) => p.id === s.project_id);
  const toggle = async () => {
    if (await attempt(() => api.schedules.update(s.id, { enabled: !on }))) await onChange();
  };
  const run = async () => {
    const r = await attempt(() => api.schedules.run(s.id));
    if (!r || !r.ok) return;
    if (r.run_id) toast('info', t('runStarted', { id: r.run_id }));
    else toast('warn', t('runNotStarted'));
    await onChange();
  };
  const remove = async () => {
    if (!(await confirmDialog(t('confirmDeleteSchedule', { name: s.name })))) return;
    if (await attempt(() => api.schedules.remove(s.id))) await onChange();
  };
  return (
    <tr data-schedule={s.id} class={on ? '' : 'off'}>
      <td><strong>{s.name}</strong><div class="muted small wrap-any">{s.prompt}</div></td>
      <td>{project ? project.name : <span class="err">{s.project_id || '—'} {t('projectMissing')}</span>}</td>
      <td class="nowrap">{rhythm(s)}</td>
      <td class="nowrap" data-test="next-run">{on ? (s.next_run ? formatTime(s.next_run) : t('due')) : '—'}</td>
      <td class="nowrap">{s.last_run ? formatTime(s.last_run) : t('never')}</td>
      <td class="wrap-any" data-test="last-status">{s.last_status ? <code>{s.last_status}</code> : '—'}</td>
      <td><span class={`badge ${on ? 'ok' : ''}`}>{on ? t('enabled') : t('disabled')}</span></td>
      <td class="nowrap">
        {canRun ? <button type="button" onClick={() => void run()} data-test="schedule-run">{t('runNow')}</button> : null}
        <button type="button" onClick={() => void toggle()} data-test="schedule-toggle">{on ? t('disable') : t('enable')}</button>
        <button type="button" class="icon" title={t('editSchedule')} aria-label={t('editSchedule')} onClick={onEdit}>✎</button>
        <button type="button" class="icon" title={t('delete')} aria-label={t('delete')} onClick={() => void remove()} data-test="schedule-delete">✕</button>
      </td>
    </tr>
  );
}

function Firings() {
  const fired = useStore((s) => s.scheduleFired);
  if (!fired.length) return null;
  return (
    <section class="card" data-test="schedule-fired">
      <h2>{t('scheduleFired')}</h2>
      <ul class="plain">
        {fired.map((f, i) => (
          <li key={`${f.id}-${f.ts}-${i}`}>
            <span class="muted small">{formatTime(f.ts)}</span> <strong>{f.name}</strong> → {f.runId ? <code>{f.runId}</code> : <span class="err">{t('firedNoRun')}</span>}
          </li>
        ))}
      </ul>
    </section>
  );
}

export function SchedulesPanel() {
  const [list, setList] = useState<Schedule[] | null>(null);
  const [edit, setEdit] = useState<{ schedule: Schedule | null } | null>(null);
  const fired = useStore((s) => s.scheduleFired);
  const load = async () => {
    const r = await attempt(() => api.schedules.list());
    if (r) setList(r.schedules);
  };
  // A firing changes a schedule's last run, status and next run.
  useEffect(() => void load(), [fired]);
  return (
    <section class="panel-section" data-test="schedules">
      <div class="row section-head">
        <h2>{t('schedules')}</h2>
        <span class="spacer" />
        <button type="button" class="primary" onClick={() => setEdit({ schedule: null })} data-test="new-schedule">{t('newSchedule')}</button>
        <button type="button" onClick={() => void load()}>{t('refresh')}</button>
      </div>
      {edit ? (
        <ScheduleForm key={edit.schedule?.id ?? 'new'} initial={edit.schedule}
          onDone={async (saved) => { setEdit(null); if (saved) await load(); }} />
      ) : null}
      {list && !list.length ? <p class="muted">{t('noSchedules')}</p> : null}
      {list && list.length ? (
        <div class="table-wrap">
          <table class="audit schedules-table">
            <thead>
              <tr>
                <th>{t('scheduleName')}</th><th>{t('scheduleProject')}</th><th /><th>{t('nextRun')}</th><th>{t('lastRun')}</th>
                <th>{t('lastStatus')}</th><th>{t('status')}</th><th />
              </tr>
            </thead>
            <tbody>
              {list.map((s) => <ScheduleRow key={s.id} s={s} onEdit={() => setEdit({ schedule: s })} onChange={load} />)}
            </tbody>
          </table>
        </div>
      ) : null}
      <Firings />
    </section>
  );
}
