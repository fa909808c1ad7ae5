// Program updates: the check (the service caches it for a while; the button asks afresh), the
// installer download followed through its update_progress events, and the install answer, whose
// words are shown as the service sends them (off Windows it says installing by itself is not offered).
import { useState } from 'preact/hooks';
import { api } from '../api';
import { useStore } from '../hooks';
import { attempt, loadCloud, resetUpdateProgress } from '../store';
import type { JsonObject } from '../types';
import { l } from './AccountLabels';
import { formatSize } from './common';

const baseName = (path: string) => path.split(/[\\/]/).pop() ?? '';

function Progress() {
  const p = useStore((s) => s.updateProgress);
  if (!p) return null;
  const ready = p.stage === 'ready';
  return (
    <div class="update-progress" data-test="update-progress" data-stage={p.stage}>
      <progress max={100} value={p.percent} aria-label={l('downloading')} />
      <span class="small">{p.percent}%</span>
      {!ready ? <span class="muted small">{formatSize(p.received)}{p.total ? ` / ${formatSize(p.total)}` : ''}</span> : null}
    </div>
  );
}

export function UpdatesPanel() {
  const version = useStore((s) => s.app.version);
  const stored = useStore((s) => s.cloud?.update);
  const [record, setRecord] = useState<JsonObject | null>(null);
  const [checking, setChecking] = useState(false);
  const [downloading, setDownloading] = useState(false);
  const [path, setPath] = useState('');
  const [answer, setAnswer] = useState<{ ok: boolean; text: string } | null>(null);
  const shown = record ?? (stored && Object.keys(stored).length ? stored : null);
  const available = Boolean(shown && shown.update === true);

  const check = async () => {
    setChecking(true);
    const r = await attempt(() => api.cloud.update(true));
    setChecking(false);
    if (!r) return;
    setRecord(r);
    void loadCloud();
  };
  const download = async () => {
    setDownloading(true);
    setAnswer(null);
    resetUpdateProgress();
    const r = await attempt(() => api.cloud.downloadUpdate());
    setDownloading(false);
    if (r) setPath(String(r.path ?? ''));
    else resetUpdateProgress();
  };
  const install = async () => {
    const name = baseName(path) || String(shown?.filename ?? '');
    try {
      const r = await api.cloud.installUpdate(name);
      setAnswer({ ok: r.ok === true, text: String(r.ok === true ? r.message ?? '' : r.error ?? '') });
    } catch (e) {
      setAnswer({ ok: false, text: e instanceof Error ? e.message : String(e) });
    }
  };

  return (
    <section class="card updates" aria-label={l('updates')} data-test="updates">
      <header class="row">
        <h2>{l('updates')}</h2>
        <span class="muted small">{l('currentVersion')} {version}</span>
        <span class="spacer" />
        <button type="button" disabled={checking || downloading} onClick={() => void check()} data-test="check-update">
          {checking ? l('checking') : l('checkUpdate')}
        </button>
      </header>
      {shown ? (
        shown.error ? (
          <p class="err" role="status" data-test="update-state">{l('checkFailed')}{String(shown.error)}</p>
        ) : available ? (
          <div data-test="update-state">
            <p>
              <strong>{l('newVersion', { v: String(shown.version ?? '') })}</strong>
              {shown.force ? <span class="badge fail">{l('mandatory')}</span> : null}
              {Number(shown.size) > 0 ? <span class="muted small"> · {formatSize(Number(shown.size))}</span> : null}
            </p>
            {shown.notes ? <pre class="wrap-any">{String(shown.notes)}</pre> : null}
            <div class="row end">
              <button type="button" class="primary" disabled={downloading} onClick={() => void download()} data-test="download-update">
                {downloading ? l('downloading') : l('download')}
              </button>
              {path ? <button type="button" onClick={() => void install()} data-test="install-update">{l('install')}</button> : null}
            </div>
          </div>
        ) : (
          <p class="muted" data-test="update-state">{l('upToDate')}</p>
        )
      ) : null}
      <Progress />
      {path ? <p class="small" data-test="update-path">{l('downloaded')}<code class="wrap-any">{path}</code></p> : null}
      {answer ? <p class={answer.ok ? 'ok' : 'err'} role="status" data-test="install-answer">{answer.text}</p> : null}
    </section>
  );
}
