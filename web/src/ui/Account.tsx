// The official account: sign in or register, the account and its quota, password, devices, usage
// and calls, the legal texts; the program updates below. The official models follow the account and
// show in the models view. Failures are shown as the service words them.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../api';
import { useStore } from '../hooks';
import { t } from '../i18n';
import { attempt, cloudAction, loadCloud, toast } from '../store';
import type { Json, JsonObject } from '../types';
import { l } from './AccountLabels';
import { confirmDialog, Field } from './common';
import { UpdatesPanel } from './Updates';

const text = (v: Json | undefined): string =>
  v === null || v === undefined ? '' : typeof v === 'object' ? JSON.stringify(v) : String(v);

// A list of records the service passes through as it is: one row per record, one column per key.
export function DataTable({ rows }: { rows: JsonObject[] }) {
  if (!rows.length) return <p class="muted small">{l('nothing')}</p>;
  const keys: string[] = [];
  for (const r of rows.slice(0, 50)) for (const k of Object.keys(r)) if (!keys.includes(k)) keys.push(k);
  return (
    <div class="table-wrap">
      <table class="audit">
        <thead><tr>{keys.map((k) => <th key={k}>{k}</th>)}</tr></thead>
        <tbody>{rows.map((r, i) => <tr key={i}>{keys.map((k) => <td key={k}>{text(r[k])}</td>)}</tr>)}</tbody>
      </table>
    </div>
  );
}

// An answer the service passes through as it is: its plain fields as a summary, each list of
// records as a table.
export function PassedThrough({ answer }: { answer: JsonObject }) {
  const fields = Object.entries(answer).filter(([k, v]) => k !== 'ok' && !Array.isArray(v));
  const lists = Object.entries(answer).filter(([, v]) => Array.isArray(v)) as [string, Json[]][];
  return (
    <div class="passed">
      {fields.length ? (
        <dl class="quota">{fields.map(([k, v]) => <div key={k}><dt class="muted small">{k}</dt><dd>{text(v)}</dd></div>)}</dl>
      ) : null}
      {lists.map(([k, v]) => (
        <DataTable key={k} rows={v.map((x) => (x && typeof x === 'object' && !Array.isArray(x) ? (x as JsonObject) : { [k]: x }))} />
      ))}
      {!fields.length && !lists.length ? <p class="muted small">{l('nothing')}</p> : null}
    </div>
  );
}

// The records of an answer: its first list of objects.
function recordsOf(answer: JsonObject): JsonObject[] {
  for (const [k, v] of Object.entries(answer)) {
    if (k !== 'ok' && Array.isArray(v)) return v.filter((x) => x && typeof x === 'object' && !Array.isArray(x)) as JsonObject[];
  }
  return [];
}

function Legal() {
  const [docs, setDocs] = useState<JsonObject | null>(null);
  const load = async () => {
    const r = await attempt(() => api.cloud.legal());
    if (r) setDocs(r);
  };
  if (!docs) return <button type="button" class="link" onClick={() => void load()} data-test="show-legal">{l('showLegal')}</button>;
  const entries = Object.entries(docs).filter(([k]) => k !== 'ok');
  return (
    <section class="legal" aria-label={l('legal')} data-test="legal">
      {entries.map(([k, v]) => (
        <details key={k} open={entries.length === 1}>
          <summary>{k}</summary>
          <pre class="wrap-any">{text(v)}</pre>
        </details>
      ))}
    </section>
  );
}

function SignIn() {
  const [mode, setMode] = useState<'login' | 'register'>('login');
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [nickname, setNickname] = useState('');
  const [agree, setAgree] = useState(false);
  const [busy, setBusy] = useState(false);
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    if (mode === 'login') await cloudAction(() => api.cloud.login({ email: email.trim(), password }));
    else await cloudAction(() => api.cloud.register({ email: email.trim(), password, nickname: nickname.trim(), agree }));
    setBusy(false);
  };
  return (
    <section class="card" data-test="sign-in">
      <p class="muted">{l('signedOut')}</p>
      <div class="row" role="tablist">
        <button type="button" role="tab" aria-selected={mode === 'login'} class={mode === 'login' ? 'primary' : ''} onClick={() => setMode('login')}>{l('signIn')}</button>
        <button type="button" role="tab" aria-selected={mode === 'register'} class={mode === 'register' ? 'primary' : ''} onClick={() => setMode('register')}>{l('register')}</button>
      </div>
      <form onSubmit={submit}>
        <div class="grid2">
          <Field label={l('email')}><input name="email" type="email" autocomplete="username" required value={email} onInput={(e) => setEmail(e.currentTarget.value)} /></Field>
          <Field label={l('password')}>
            <input name="password" type="password" autocomplete={mode === 'login' ? 'current-password' : 'new-password'} required value={password} onInput={(e) => setPassword(e.currentTarget.value)} />
          </Field>
          {mode === 'register' ? <Field label={l('nickname')}><input name="nickname" value={nickname} onInput={(e) => setNickname(e.currentTarget.value)} /></Field> : null}
        </div>
        {mode === 'register' ? (
          <label class="inline check"><input type="checkbox" name="agree" checked={agree} onChange={(e) => setAgree(e.currentTarget.checked)} /><span>{l('agree')}</span></label>
        ) : null}
        <div class="row end">
          <button type="submit" class="primary" disabled={busy} data-test={mode === 'login' ? 'login' : 'register'}>{mode === 'login' ? l('signIn') : l('register')}</button>
        </div>
      </form>
      <Legal />
    </section>
  );
}

function Quota({ quota }: { quota: JsonObject }) {
  const rows: [string, Json | undefined][] = [
    [l('dailyQuota'), quota.daily_quota], [l('remaining'), quota.remaining], [l('usedToday'), quota.used_today],
    [l('callsToday'), quota.calls_today], [l('cachedToday'), quota.cached_today],
  ];
  return (
    <dl class="quota" data-test="quota">
      {rows.map(([k, v]) => <div key={k}><dt class="muted small">{k}</dt><dd>{text(v ?? 0)}</dd></div>)}
    </dl>
  );
}

function PasswordForm() {
  const [oldPassword, setOld] = useState('');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    const ok = await cloudAction(() => api.cloud.password({ old_password: oldPassword, password }));
    setBusy(false);
    if (ok) {
      setOld('');
      setPassword('');
      toast('info', l('passwordChanged'));
    }
  };
  return (
    <form class="card" onSubmit={submit} data-test="password">
      <h2>{l('changePassword')}</h2>
      <div class="grid2">
        <Field label={l('oldPassword')}><input name="old_password" type="password" autocomplete="current-password" required value={oldPassword} onInput={(e) => setOld(e.currentTarget.value)} /></Field>
        <Field label={l('newPassword')}><input name="new_password" type="password" autocomplete="new-password" required value={password} onInput={(e) => setPassword(e.currentTarget.value)} /></Field>
      </div>
      <div class="row end"><button type="submit" disabled={busy}>{l('changePassword')}</button></div>
    </form>
  );
}

function Devices() {
  const [list, setList] = useState<JsonObject[] | null>(null);
  const load = async () => {
    const r = await attempt(() => api.cloud.devices());
    if (r) setList(recordsOf(r));
  };
  const revoke = async (sid: string) => {
    if (await attempt(() => api.cloud.revokeDevice({ sid }))) await load();
  };
  const revokeOthers = async () => {
    if (!(await confirmDialog(l('confirmRevokeOthers')))) return;
    if (await attempt(() => api.cloud.revokeOthers())) await load();
  };
  return (
    <section class="card" data-test="devices">
      <header class="row"><h2>{l('devices')}</h2><span class="spacer" />
        <button type="button" onClick={() => void load()}>{list ? t('refresh') : l('loadDevices')}</button>
        {list ? <button type="button" class="danger" onClick={() => void revokeOthers()}>{l('revokeOthers')}</button> : null}
      </header>
      {list ? (
        list.length ? (
          <ul class="list">
            {list.map((d, i) => {
              const sid = text(d.sid ?? d.id);
              return (
                <li key={sid || i} class="item" data-device={sid}>
                  <span class="item-main">{text(d.name ?? d.device ?? sid)}{d.current ? <span class="badge ok">{l('thisDevice')}</span> : null}</span>
                  <span class="muted small">{text(d.last_seen ?? d.updated_at ?? d.created_at ?? '')}</span>
                  {!d.current && sid ? <button type="button" onClick={() => void revoke(sid)}>{l('revoke')}</button> : null}
                </li>
              );
            })}
          </ul>
        ) : <p class="muted small">{l('nothing')}</p>
      ) : null}
    </section>
  );
}

const PAGE = 20;

function Usage() {
  const [days, setDays] = useState(7);
  const [usage, setUsage] = useState<JsonObject | null>(null);
  const [calls, setCalls] = useState<JsonObject | null>(null);
  const [offset, setOffset] = useState(0);
  const loadUsage = async (n: number) => {
    const r = await attempt(() => api.cloud.usage(n));
    if (r) setUsage(r);
  };
  const loadCalls = async (from: number) => {
    const r = await attempt(() => api.cloud.calls(PAGE, from));
    if (r) {
      setCalls(r);
      setOffset(from);
    }
  };
  return (
    <section class="card" data-test="usage">
      <header class="row"><h2>{l('usage')}</h2><span class="spacer" />
        <label class="inline"><span class="muted small">{l('days')}</span>
          <select value={days} onChange={(e) => setDays(Number(e.currentTarget.value))}>
            {[7, 30, 90].map((n) => <option key={n} value={n}>{n}</option>)}
          </select>
        </label>
        <button type="button" onClick={() => void loadUsage(days)} data-test="show-usage">{l('show')}</button>
      </header>
      {usage ? <PassedThrough answer={usage} /> : null}
      <header class="row"><h2>{l('calls')}</h2><span class="spacer" />
        {calls ? <button type="button" disabled={offset === 0} onClick={() => void loadCalls(Math.max(0, offset - PAGE))}>{l('previous')}</button> : null}
        {calls ? <button type="button" disabled={recordsOf(calls).length < PAGE} onClick={() => void loadCalls(offset + PAGE)}>{l('next')}</button> : null}
        <button type="button" onClick={() => void loadCalls(0)} data-test="show-calls">{l('show')}</button>
      </header>
      {calls ? <PassedThrough answer={calls} /> : null}
    </section>
  );
}

function SignedIn() {
  const cloud = useStore((s) => s.cloud);
  const [busy, setBusy] = useState(false);
  if (!cloud) return null;
  const user = cloud.user;
  const name = text(user.nickname) || text(user.email);
  const refresh = async () => {
    setBusy(true);
    if (await cloudAction(() => api.cloud.refresh())) toast('info', l('refreshed'));
    setBusy(false);
  };
  return (
    <>
      <section class="card" data-test="account">
        <header class="row">
          <h2>{l('signedInAs')}{name}</h2>
          {user.email && name !== user.email ? <span class="muted small">{text(user.email)}</span> : null}
          <span class="spacer" />
          <button type="button" disabled={busy} onClick={() => void refresh()} data-test="refresh-account">{l('refreshAccount')}</button>
          <button type="button" class="danger" onClick={() => void cloudAction(() => api.cloud.logout())} data-test="logout">{l('signOut')}</button>
        </header>
        <h3 class="muted small">{l('quota')}</h3>
        <Quota quota={cloud.quota} />
      </section>
      <PasswordForm />
      <Devices />
      <Usage />
      <section class="card"><Legal /></section>
    </>
  );
}

export function AccountView() {
  const cloud = useStore((s) => s.cloud);
  useEffect(() => void loadCloud(), []);
  return (
    <div class="page account" data-test="account-view">
      <header class="view-head"><h1>{t('account')}</h1>{cloud ? <span class="muted small" title={l('cloudAddress')}>{cloud.cloud}</span> : null}</header>
      {!cloud ? <p class="muted">{t('connecting')}</p> : cloud.logged_in ? <SignedIn /> : <SignIn />}
      <UpdatesPanel />
    </div>
  );
}
