// The self-test: runs the service's checks and shows each with its evidence, in the service's order.
import { useState } from 'preact/hooks';
import { api } from '../api';
import { t } from '../i18n';
import type { SelfTestReport } from '../types';
import { formatTime } from './common';

export function SelfTestPanel() {
  const [report, setReport] = useState<SelfTestReport | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const run = async () => {
    setBusy(true);
    setError('');
    try {
      setReport(await api.selftest());
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <section class="card" data-test="selftest">
      <div class="row">
        <h2>{t('selfTest')}</h2>
        <span class="spacer" />
        {report ? (
          <span class={`badge ${report.ok ? 'ok' : 'fail'}`} data-test="selftest-summary">
            {t('selfTestSummary', { passed: report.passed, total: report.total })}
          </span>
        ) : null}
        <button type="button" class="primary" disabled={busy} onClick={() => void run()} data-test="selftest-run">
          {busy ? t('running') : t('runSelfTest')}
        </button>
      </div>
      <p class="hint">{t('selfTestHint')}</p>
      {error ? <p class="test-result err" role="alert">{error}</p> : null}
      {report ? (
        <div class="table-wrap">
          <table class="audit selftest-table">
            <thead><tr><th>{t('checkName')}</th><th>{t('status')}</th><th>{t('evidence')}</th><th>{t('duration')}</th></tr></thead>
            <tbody>
              {report.checks.map((c, i) => (
                <tr key={i} class={`check-${c.status}`} data-check={c.name}>
                  <td class="nowrap">{c.name}</td>
                  <td><span class={`badge ${c.status === 'pass' ? 'ok' : 'fail'}`}>{c.status === 'pass' ? t('pass') : t('fail')}</span></td>
                  <td class="wrap-any evidence">{c.evidence}</td>
                  <td class="nowrap">{c.ms} ms</td>
                </tr>
              ))}
            </tbody>
          </table>
          <p class="muted small">{formatTime(report.ts)}</p>
        </div>
      ) : null}
    </section>
  );
}
