// Configuration export (a download of the document the service writes, with its secret scan) and
// import, which asks for a confirmation when the service finds key-like strings in the document. The
// maintenance page around them also holds the self-test.
import { useState } from 'preact/hooks';
import { api } from '../api';
import { useStore } from '../hooks';
import { t } from '../i18n';
import { refreshModels, toast } from '../store';
import type { Json, SecretHit } from '../types';
import { SelfTestPanel } from './SelfTest';

const FILE_NAME = 'nimbra-config.json';

const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function SecretHits({ hits }: { hits: SecretHit[] }) {
  return (
    <div class="table-wrap">
      <table class="audit secret-hits">
        <thead><tr><th>{t('matchType')}</th><th>{t('matchText')}</th><th>{t('position')}</th></tr></thead>
        <tbody>
          {hits.map((h, i) => (
            <tr key={i}><td>{h.type}</td><td><code>{h.match}</code></td><td>{h.position}</td></tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function save(text: string): void {
  const href = URL.createObjectURL(new Blob([text], { type: 'application/json' }));
  const a = document.createElement('a');
  a.href = href;
  a.download = FILE_NAME;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(href), 10000);
}

function ExportCard() {
  const [secrets, setSecrets] = useState(false);
  const [busy, setBusy] = useState(false);
  const [scan, setScan] = useState<SecretHit[] | null>(null);
  const [error, setError] = useState('');
  const run = async () => {
    setBusy(true);
    setError('');
    try {
      const text = await api.config.exportText(secrets);
      save(text);
      const doc = JSON.parse(text) as { secret_scan?: SecretHit[] };
      setScan(Array.isArray(doc.secret_scan) ? doc.secret_scan : []);
      toast('info', t('exportDone', { name: FILE_NAME }));
    } catch (e) {
      setError(message(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <section class="card" data-test="export">
      <h2>{t('exportConfig')}</h2>
      <p class="hint">{t('exportHint')}</p>
      <label class="inline check">
        <input type="checkbox" name="include_secrets" checked={secrets} onChange={(e) => setSecrets(e.currentTarget.checked)} />
        {t('includeSecrets')}
      </label>
      {secrets ? <p class="notice warn">{t('includeSecretsWarn')}</p> : null}
      <div class="row end">
        <button type="button" class="primary" disabled={busy} onClick={() => void run()} data-test="export-run">{t('exportConfig')}</button>
      </div>
      {error ? <p class="test-result err" role="alert">{error}</p> : null}
      {scan ? (
        <div data-test="export-scan">
          <h3>{t('exportScan')}</h3>
          {scan.length ? <SecretHits hits={scan} /> : <p class="muted">{t('scanClean')}</p>}
        </div>
      ) : null}
    </section>
  );
}

type ImportState =
  | { step: 'idle' }
  | { step: 'confirm'; error: string; hits: SecretHit[] }
  | { step: 'done'; issues: string[]; hits: SecretHit[] }
  | { step: 'failed'; error: string };

function ImportCard() {
  const [file, setFile] = useState<{ name: string; payload: Json } | null>(null);
  const [state, setState] = useState<ImportState>({ step: 'idle' });
  const [busy, setBusy] = useState(false);
  const choose = async (input: HTMLInputElement) => {
    const f = input.files?.[0];
    setState({ step: 'idle' });
    setFile(null);
    if (!f) return;
    try {
      setFile({ name: f.name, payload: JSON.parse(await f.text()) as Json });
    } catch (e) {
      setState({ step: 'failed', error: t('notJson', { error: message(e) }) });
    }
  };
  const send = async (accept: boolean) => {
    if (!file) return;
    setBusy(true);
    try {
      const r = await api.config.import({ payload: file.payload, accept_secrets: accept });
      if (r.ok) {
        setState({ step: 'done', issues: r.issues ?? [], hits: r.secrets ?? [] });
        toast('info', t('imported'));
        // Settings and models changed under the page.
        await refreshModels().catch(() => {});
      } else if (r.needs_confirmation) {
        setState({ step: 'confirm', error: r.error, hits: r.secrets ?? [] });
      } else {
        setState({ step: 'failed', error: r.error });
      }
    } catch (e) {
      setState({ step: 'failed', error: message(e) });
    } finally {
      setBusy(false);
    }
  };
  return (
    <section class="card" data-test="import">
      <h2>{t('importConfig')}</h2>
      <p class="hint">{t('importHint')}</p>
      <div class="row">
        <input type="file" accept=".json,application/json" name="config_file" aria-label={t('chooseFile')}
          onChange={(e) => void choose(e.currentTarget)} />
        <span class="spacer" />
        <button type="button" class="primary" disabled={busy || !file} onClick={() => void send(false)} data-test="import-run">{t('importFile')}</button>
      </div>
      {state.step === 'confirm' ? (
        <div class="import-confirm" data-test="import-confirm">
          <p class="notice warn" role="alert">{state.error}</p>
          <p>{t('secretsFound', { n: state.hits.length })}</p>
          <SecretHits hits={state.hits} />
          <div class="row end">
            <button type="button" onClick={() => setState({ step: 'idle' })}>{t('cancel')}</button>
            <button type="button" class="danger" disabled={busy} onClick={() => void send(true)} data-test="import-accept">{t('importAnyway')}</button>
          </div>
        </div>
      ) : null}
      {state.step === 'failed' ? <p class="test-result err" role="alert" data-test="import-error">{state.error}</p> : null}
      {state.step === 'done' ? (
        <div data-test="import-result">
          <p class="test-result ok">{t('imported')} · {t('importIssues', { n: state.issues.length })}</p>
          {state.issues.length ? <ul class="issues">{state.issues.map((x, i) => <li key={i}>{x}</li>)}</ul> : null}
          {state.hits.length ? <SecretHits hits={state.hits} /> : null}
        </div>
      ) : null}
    </section>
  );
}

// The maintenance page: export and import, and the self-test, as far as the service offers them.
export function MaintenanceView() {
  const routes = useStore((s) => s.routes);
  return (
    <div class="page maintenance">
      <header class="view-head"><h1>{t('maintenance')}</h1></header>
      {routes.includes('/api/config/export') ? <ExportCard /> : null}
      {routes.includes('/api/config/import') ? <ImportCard /> : null}
      {routes.includes('/api/selftest') ? <SelfTestPanel /> : null}
    </div>
  );
}
