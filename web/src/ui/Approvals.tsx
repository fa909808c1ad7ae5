// Pending approvals and questions, on every view: what will happen (diff, command with its danger
// label, address, code), allow / deny / remember, and questions with their options or free text.
import { useState } from 'preact/hooks';
import { useStore } from '../hooks';
import { t, type LabelKey } from '../i18n';
import { answerAsk, decideApproval } from '../store';
import type { Approval, Ask } from '../types';
import { DiffView } from './common';

const KIND_LABEL: Record<string, LabelKey> = { write: 'kindWrite', delete: 'kindDelete', exec: 'kindExec', network: 'kindNetwork' };

function ApprovalCard({ a, session }: { a: Approval; session: string }) {
  const [busy, setBusy] = useState(false);
  const decide = async (decision: 'allow' | 'deny', remember = false) => {
    setBusy(true);
    await decideApproval(a, decision, remember);
    setBusy(false);
  };
  // The service never remembers commands, so that choice is offered for the other kinds only.
  const canRemember = Boolean(a.kind) && a.kind !== 'exec';
  return (
    <section class={`approval ${a.dangerous ? 'dangerous' : ''}`} role="alertdialog" aria-label={a.title} data-approval={a.id} data-kind={a.kind}>
      <header>
        <span class={`badge kind-${a.kind}`}>{KIND_LABEL[a.kind] ? t(KIND_LABEL[a.kind]) : a.kind}</span>
        {a.dangerous ? <span class="badge fail">{t('dangerous')}</span> : null}
        <strong class="approval-title">{a.title}</strong>
        {session ? <span class="muted small">{session}</span> : null}
      </header>
      {a.detail && a.kind !== 'exec' ? <p class="approval-detail">{a.detail}</p> : null}
      {a.command !== undefined ? (
        <div class="approval-command">
          <span class="muted small">{t('command')}</span>
          <pre class="cmd">{a.command}</pre>
          {a.risk ? <span class={`risk ${a.dangerous ? 'fail' : ''}`}>{a.risk}</span> : null}
        </div>
      ) : null}
      {a.code !== undefined ? (
        <div><span class="muted small">{t('code')} · {a.language}</span><pre class="cmd">{a.code}</pre></div>
      ) : null}
      {a.packages !== undefined ? <p><span class="muted small">{t('packages')}：</span><code>{a.packages}</code> {a.action}</p> : null}
      {a.url !== undefined ? <p><span class="muted small">{t('address')}：</span><code class="url">{a.url}</code></p> : null}
      {a.query !== undefined ? <p><span class="muted small">{t('query')}：</span><code>{a.query}</code></p> : null}
      {a.diff_rows ? <DiffView rows={a.diff_rows} /> : null}
      {a.diffs?.map((d) => (
        <details key={d.path} open>
          <summary><code>{d.path}</code> · {d.count}</summary>
          <DiffView rows={d.diff_rows} />
        </details>
      ))}
      <div class="row end approval-actions">
        <button type="button" class="danger" disabled={busy} onClick={() => void decide('deny')} data-test="deny">{t('deny')}</button>
        {canRemember ? (
          <button type="button" disabled={busy} title={t('rememberHint')} onClick={() => void decide('allow', true)} data-test="remember">{t('rememberAllow')}</button>
        ) : null}
        <button type="button" class="primary" disabled={busy} onClick={() => void decide('allow')} data-test="allow">{t('allow')}</button>
      </div>
    </section>
  );
}

function AskCard({ q, session }: { q: Ask; session: string }) {
  const [text, setText] = useState('');
  const [busy, setBusy] = useState(false);
  const answer = async (value: string, via: string) => {
    setBusy(true);
    await answerAsk(q, value, via);
    setBusy(false);
  };
  return (
    <section class="ask" role="dialog" aria-label={t('question')} data-ask={q.id}>
      <header><span class="badge">{t('question')}</span><strong>{q.question}</strong>{session ? <span class="muted small">{session}</span> : null}</header>
      {q.context ? <p class="muted">{q.context}</p> : null}
      {q.options?.length ? (
        <div class="ask-options">
          {q.options.map((o) => <button type="button" key={o} disabled={busy} onClick={() => void answer(o, 'option')}>{o}</button>)}
        </div>
      ) : null}
      <form class="row" onSubmit={(e) => { e.preventDefault(); if (text.trim()) void answer(text, 'text'); }}>
        <input value={text} onInput={(e) => setText(e.currentTarget.value)} placeholder={t('answerPlaceholder')} aria-label={t('answer')} />
        <button type="submit" class="primary" disabled={busy || !text.trim()}>{t('submit')}</button>
        <button type="button" disabled={busy} onClick={() => void answer('', 'skip')}>{t('skip')}</button>
      </form>
    </section>
  );
}

export function ApprovalDock() {
  const approvals = useStore((s) => s.approvals);
  const asks = useStore((s) => s.asks);
  const sessionId = useStore((s) => s.sessionId);
  const sessions = useStore((s) => s.sessions);
  if (!approvals.length && !asks.length) return null;
  // Requests of other conversations name theirs, so that several pending at once stay apart.
  const titleOf = (sid?: string) => {
    if (!sid || sid === sessionId) return '';
    for (const list of Object.values(sessions)) {
      const found = list.find((x) => x.id === sid);
      if (found) return found.title;
    }
    return sid;
  };
  return (
    <aside class="dock" aria-label={t('approvals')} data-test="dock">
      {approvals.map((a) => <ApprovalCard key={a.id} a={a} session={titleOf(a.session_id)} />)}
      {asks.map((q) => <AskCard key={q.id} q={q} session={titleOf(q.session_id)} />)}
    </aside>
  );
}
