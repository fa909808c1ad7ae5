// The conversation: its messages, the live run (streamed answer, tool cards, plan, agents) and the
// composer with mode, permission level, multi-agent switch and context meter beside the input.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../api';
import { memo, useStore } from '../hooks';
import { t } from '../i18n';
import {
  attempt, currentSession, decidePlan, newSession, openFileInView, refreshModels, saveSettings, send, stopRun,
  toast, updateSession, type AgentCard, type RunState, type TimelineItem, type ToolCard,
} from '../store';
import type { Artifact, ImageAttachment, Message, Model } from '../types';
import { whenRendered } from '../markdown/lazy';
import { formatSize, Markdown } from './common';

const PAGE = 20; // messages rendered at first: more than a screen
const MORE = 10; // messages added per step when scrolling back, a small piece of work each
const IDLE_MORE = 20; // older messages added per idle moment once the visible ones are in
const MAX_IMAGES = 4;
const MAX_IMAGE_CHARS = 11000000;
const IMAGE_TYPES = ['image/png', 'image/jpeg', 'image/webp', 'image/gif'];

// ---- pieces of a run ----

function statusLabel(status: string): string {
  switch (status) {
    case 'running': return t('running');
    case 'done': case 'success': return t('done');
    case 'cancelled': return t('cancelled');
    case 'interrupted': return t('interrupted');
    case 'error': case 'failed': return t('failed');
    default: return status;
  }
}

function argsText(args: unknown): string {
  if (args && typeof args === 'object' && !Array.isArray(args)) {
    const o = args as Record<string, unknown>;
    for (const k of ['command', 'path', 'query', 'url', 'glob', 'packages', 'question']) if (typeof o[k] === 'string') return o[k] as string;
  }
  return typeof args === 'string' ? args : JSON.stringify(args);
}

function ToolCardView({ card }: { card: ToolCard }) {
  const r = card.result;
  const state = r ? (r.ok ? 'ok' : 'fail') : 'running';
  const output = r ? (r.output || r.error || '') : card.output;
  const streamed = card.output && r && r.output !== card.output ? card.output : '';
  return (
    <details class={`tool-card ${state}`} data-tool={card.name} open={!r || !r.ok}>
      <summary>
        <span class={`badge ${state}`}>{r ? statusLabel(r.ok ? 'done' : 'failed') : t('running')}</span>
        <span class="tool-name">{card.name}</span>
        <span class="tool-arg">{argsText(card.args)}</span>
      </summary>
      <div class="tool-body">
        <div class="muted small">{t('toolArgs')}</div>
        <pre class="tool-args">{JSON.stringify(card.args, null, 2)}</pre>
        {streamed ? <pre class="tool-output">{streamed}</pre> : null}
        <div class="muted small">{t('toolOutput')}</div>
        <pre class={`tool-output ${r && !r.ok ? 'err' : ''}`}>{output || (r ? t('noOutput') : '')}</pre>
      </div>
    </details>
  );
}

function PlanCard({ run }: { run: RunState }) {
  const [feedback, setFeedback] = useState('');
  const [busy, setBusy] = useState(false);
  const p = run.plan;
  if (!p) return null;
  const plan = p.plan;
  const waiting = run.status === 'running' && !p.autoApproved && !p.decision;
  const decide = async (approved: boolean) => {
    setBusy(true);
    await decidePlan(run.id, approved, approved ? '' : feedback);
    setBusy(false);
  };
  return (
    <section class="plan-card" aria-label={t('plan')} data-test="plan">
      <header>
        <strong>{t('plan')}</strong>
        {plan.offline ? <span class="badge">{t('planOffline')}</span> : null}
        {plan.model ? <span class="muted small">{plan.model}</span> : null}
        {p.autoApproved ? <span class="badge ok">{t('planAuto')}</span> : null}
        {p.decision === 'approved' ? <span class="badge ok">{t('planApproved')}</span> : null}
        {p.decision === 'rejected' ? <span class="badge fail">{t('planRejected')}</span> : null}
      </header>
      {plan.goal ? <p><span class="muted">{t('planGoal')}：</span>{plan.goal}</p> : null}
      {plan.error ? <p class="err small">{plan.error}</p> : null}
      {plan.steps?.length ? (
        <ol class="plan-steps">
          {plan.steps.map((s, i) => <li key={i}><strong>{s.title}</strong>{s.detail ? <div class="muted small">{s.detail}</div> : null}</li>)}
        </ol>
      ) : null}
      {plan.agents?.length ? (
        <ul class="plan-agents">
          {plan.agents.map((a, i) => (
            <li key={i}><strong>{a.name}</strong> <span class="muted">{a.role}</span><div class="small">{a.task}</div>
              {a.depends_on?.length ? <div class="muted small">{t('dependsOn')}：{a.depends_on.join('、')}</div> : null}</li>
          ))}
        </ul>
      ) : null}
      {waiting ? (
        <div class="plan-actions">
          <textarea rows={2} value={feedback} placeholder={t('planFeedback')} aria-label={t('planFeedback')}
            onInput={(e) => setFeedback(e.currentTarget.value)} />
          <div class="row end">
            <button type="button" class="danger" disabled={busy} onClick={() => void decide(false)}>{t('planReject')}</button>
            <button type="button" class="primary" disabled={busy} onClick={() => void decide(true)}>{t('planApprove')}</button>
          </div>
        </div>
      ) : null}
    </section>
  );
}

function AgentBoard({ agents }: { agents: AgentCard[] }) {
  if (!agents.length) return null;
  return (
    <section class="agent-board" aria-label={t('agents')}>
      {[...agents].sort((a, b) => a.id.localeCompare(b.id, 'en', { numeric: true })).map((a) => (
        <article key={a.id} class={`agent-card ${a.status}`} data-agent={a.id}>
          <header><strong>{a.name || a.id}</strong><span class={`badge ${a.status === 'done' ? 'ok' : a.status === 'error' ? 'fail' : 'running'}`}>{statusLabel(a.status)}</span></header>
          {a.role ? <div class="muted small">{a.role}</div> : null}
          <progress max={100} value={a.progress} />
          {a.output || a.text ? (
            <details><summary>{t('toolOutput')}</summary><pre class="agent-output">{a.output || a.text}</pre></details>
          ) : null}
        </article>
      ))}
    </section>
  );
}

function Timeline({ run, items }: { run: RunState; items: TimelineItem[] }) {
  return (
    <>
      {items.map((it) => {
        if (it.type === 'tool') return <ToolCardView key={it.card.key} card={it.card} />;
        if (it.type === 'note') return <div key={it.key} class="run-note"><Markdown text={it.text} /></div>;
        if (it.type === 'notice') return <div key={it.key} class={`notice ${it.level}`} role="status">{it.message}</div>;
        return <PlanCard key={it.key} run={run} />;
      })}
      <AgentBoard agents={run.agents} />
    </>
  );
}

function Reasoning({ text, live }: { text: string; live: boolean }) {
  if (!text.trim()) return null;
  return (
    <details class="reasoning">
      <summary>{live ? t('thinking') : t('reasoning')}</summary>
      <pre>{text}</pre>
    </details>
  );
}

function ArtifactCards({ items }: { items: Artifact[] }) {
  if (!items?.length) return null;
  return (
    <div class="artifacts" aria-label={t('artifacts')}>
      {items.map((a) => (
        <button type="button" key={a.path} class={`artifact kind-${a.kind}`} title={a.path} data-path={a.path} onClick={() => openFileInView(a.path)}>
          <span class="artifact-kind">{a.kind}</span>
          <span class="artifact-name">{a.name}</span>
          <span class="muted small">{a.action === 'created' ? t('created') : t('modified')} · {formatSize(a.size)}</span>
        </button>
      ))}
    </div>
  );
}

// One assistant turn: the live run while it streams, then its stored answer (same element, so the
// rendered Markdown is kept when the answer arrives).
const AssistantTurn = memo(function AssistantTurn({ run, message }: { run?: RunState; message?: Message }) {
  const live = Boolean(run && run.status === 'running' && !message);
  const text = message ? message.content : run?.text ?? '';
  const meta = message?.meta ?? {};
  return (
    <article class={`msg assistant ${live ? 'live' : ''}`} data-run={run?.id ?? meta.run_id ?? ''} data-message={message?.id ?? ''}>
      {run ? <Timeline run={run} items={run.items} /> : null}
      <Reasoning text={message ? (meta.reasoning as string) ?? run?.reasoning ?? '' : run?.reasoning ?? ''} live={live} />
      {text ? <Markdown text={text} streaming={live} class="answer" /> : live ? <div class="typing" aria-label={t('running')}><span /><span /><span /></div> : null}
      {message ? <ArtifactCards items={(meta.artifacts as Artifact[]) ?? []} /> : null}
      {message ? (
        <footer class="msg-meta">
          {meta.model ? <span>{meta.model as string}</span> : null}
          {meta.offline ? <span>{t('offline')}</span> : null}
          {typeof meta.elapsed === 'number' ? <span>{t('elapsed', { s: meta.elapsed })}</span> : null}
        </footer>
      ) : run && run.status !== 'running' && !message ? (
        <footer class="msg-meta"><span class={`badge ${run.status === 'done' ? 'ok' : 'fail'}`}>{statusLabel(run.status)}</span></footer>
      ) : null}
    </article>
  );
});

const UserMessage = memo(function UserMessage({ m }: { m: Message }) {
  const images = m.meta?.images ?? [];
  return (
    <article class="msg user" data-message={m.id}>
      {images.length ? <div class="msg-images">{images.map((im, i) => <img key={i} src={im.data} alt={im.name} />)}</div> : null}
      <div class="user-text">{m.content}</div>
    </article>
  );
});

// ---- the list ----

function MessageList({ sid }: { sid: string }) {
  const messages = useStore((s) => s.messages[sid]);
  const runs = useStore((s) => s.runs);
  const liveRunId = useStore((s) => s.sessionRun[sid]);
  const loading = useStore((s) => s.loading[sid]);
  const [shown, setShown] = useState(PAGE);
  const box = useRef<HTMLDivElement>(null);
  const inner = useRef<HTMLDivElement>(null);
  const stick = useRef(true);

  useEffect(() => {
    setShown(PAGE);
    stick.current = true;
  }, [sid]);

  const list = messages ?? [];
  const start = Math.max(0, list.length - shown);
  const visible = list.slice(start);
  const liveRun = liveRunId ? runs[liveRunId] : undefined;
  const liveHasMessage = liveRun && list.some((m) => m.meta?.run_id === liveRun.id);

  // Kept at the end while the user has not scrolled up, also while answers grow or render late;
  // older messages added above keep the view in place through the browser's scroll anchoring.
  useEffect(() => {
    const el = box.current;
    const content = inner.current;
    if (!el || !content) return;
    const follow = () => {
      if (stick.current) el.scrollTop = el.scrollHeight;
    };
    const observer = new ResizeObserver(follow);
    observer.observe(content);
    follow();
    return () => observer.disconnect();
  }, [sid]);

  useEffect(() => {
    if (messages && !loading) whenRendered(() => performance.mark(`nimbra:conversation-ready:${sid}`));
  }, [messages, loading, sid]);

  // The rest of the conversation follows in idle moments, a step at a time after the previous step's
  // answers are rendered, so that everything it holds is in the page (found by the browser's search)
  // without the opening paying for it.
  useEffect(() => {
    if (!messages || loading || shown >= list.length) return;
    let cancelled = false;
    let handle = 0;
    whenRendered(() => {
      if (cancelled) return;
      const step = () => setShown((n) => Math.min(n + IDLE_MORE, list.length));
      handle = typeof requestIdleCallback === 'function' ? requestIdleCallback(step, { timeout: 1000 }) : window.setTimeout(step, 50);
    });
    return () => {
      cancelled = true;
      if (typeof cancelIdleCallback === 'function') cancelIdleCallback(handle);
      else clearTimeout(handle);
    };
  }, [messages, loading, shown, sid]);

  const more = () => {
    if (start > 0) setShown((n) => n + MORE);
  };

  // Looked at once per frame, when the page lays itself out anyway, not in each scroll event (reading
  // the sizes there would force a layout of the list that the next frame does again).
  const scrollCheck = useRef(0);
  const onScroll = () => {
    if (scrollCheck.current) return;
    scrollCheck.current = requestAnimationFrame(() => {
      scrollCheck.current = 0;
      const el = box.current;
      if (!el) return;
      stick.current = el.scrollHeight - el.scrollTop - el.clientHeight < 80;
      // Older messages only for a reader who scrolled up towards them.
      if (!stick.current && el.scrollTop < 400) setShown((n) => (n < list.length ? n + MORE : n));
    });
  };
  useEffect(() => () => cancelAnimationFrame(scrollCheck.current), []);

  const onClick = (e: MouseEvent) => {
    const target = e.target as HTMLElement;
    const copy = target.closest('button.copy-code');
    if (copy) {
      const code = copy.parentElement?.querySelector('code')?.textContent ?? '';
      void navigator.clipboard?.writeText(code).then(() => toast('info', t('copied')), () => toast('error', t('copyFailed')));
      return;
    }
    const link = target.closest('code.path-link') as HTMLElement | null;
    if (link?.dataset.path) void openPath(sid, link.dataset.path);
  };
  const onKey = (e: KeyboardEvent) => {
    const link = (e.target as HTMLElement).closest?.('code.path-link') as HTMLElement | null;
    if (link?.dataset.path && (e.key === 'Enter' || e.key === ' ')) {
      e.preventDefault();
      void openPath(sid, link.dataset.path);
    }
  };

  // One list of keyed rows, the live turn included: keys are matched within one list only, so the
  // live turn keeps its element (and its rendered answer) when its stored message takes its place.
  const rows = visible.map((m) => {
    if (m.role === 'user') return <UserMessage key={String(m.id)} m={m} />;
    const rid = m.meta?.run_id;
    return <AssistantTurn key={rid ? `run-${rid}` : String(m.id)} run={rid ? runs[rid] : undefined} message={m} />;
  });
  if (liveRun && !liveHasMessage) rows.push(<AssistantTurn key={`run-${liveRun.id}`} run={liveRun} />);

  return (
    <div class="messages" ref={box} onScroll={onScroll} onClick={onClick} onKeyDown={onKey} data-test="messages"
      data-ready={messages && !loading ? 'true' : 'false'}>
      <div class="messages-inner" ref={inner}>
        {start > 0 ? <button type="button" class="load-earlier" onClick={more}>{t('loadEarlier')}</button> : null}
        {rows}
      </div>
    </div>
  );
}

async function openPath(sid: string, path: string): Promise<void> {
  const r = await attempt(() => api.resolvePath(sid, path));
  if (r && r.ok) openFileInView(r.path);
}

// ---- composer ----

function readImage(file: File): Promise<ImageAttachment> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve({ name: (file.name || 'image.png').slice(0, 80), data: String(reader.result) });
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

function ContextMeterView({ sid }: { sid: string }) {
  const c = useStore((s) => s.context[sid]);
  if (!c) return null;
  const pct = Math.round(c.ratio * 100);
  return (
    <span class="context-meter" title={`${c.used_tokens} / ${c.window} tokens（${c.exact ? t('contextExact') : t('contextEstimate')}）`} data-test="context">
      <span class="muted small">{t('context')}</span>
      <meter min={0} max={1} low={0.6} high={0.85} optimum={0} value={c.ratio} />
      <span class="small">{pct}%</span>
    </span>
  );
}

function EffortSwitch({ model }: { model: Model | undefined }) {
  const tiers = useStore((s) => s.reasoningTiers);
  if (!model || !model.reasoning_efforts?.length) return null;
  const change = async (effort: string) => {
    if (await attempt(() => api.setEffort(model.id, effort))) await attempt(refreshModels);
  };
  return (
    <select class="effort" value={model.reasoning_effort} aria-label={t('effort')} title={t('effort')} onChange={(e) => void change(e.currentTarget.value)}>
      {model.reasoning_efforts.map((id) => <option key={id} value={id}>{tiers.find((x) => x.id === id)?.name ?? id}</option>)}
    </select>
  );
}

function Composer({ sid }: { sid: string }) {
  const session = useStore((s) => currentSession(s));
  const modes = useStore((s) => s.modes);
  const levels = useStore((s) => s.permissionLevels);
  const settings = useStore((s) => s.settings);
  const models = useStore((s) => s.models);
  const context = useStore((s) => s.context[sid]);
  const runId = useStore((s) => s.sessionRun[sid]);
  const run = useStore((s) => (runId ? s.runs[runId] : undefined));
  const [text, setText] = useState('');
  const [images, setImages] = useState<ImageAttachment[]>([]);
  const [multi, setMulti] = useState(Boolean(settings.multi_agent_default));
  const [busy, setBusy] = useState(false);
  const fileInput = useRef<HTMLInputElement>(null);
  const running = run?.status === 'running';
  const model = models.find((m) => m.id === (context?.model_id || settings.active_model)) ?? models[0];

  useEffect(() => setMulti(Boolean(settings.multi_agent_default)), [settings.multi_agent_default]);

  const addFiles = async (files: FileList | File[] | null) => {
    if (!files) return;
    const list = Array.from(files).filter((f) => f.type.startsWith('image/'));
    const next = images.slice();
    for (const f of list) {
      if (next.length >= MAX_IMAGES) { toast('error', t('tooManyImages')); break; }
      if (!IMAGE_TYPES.includes(f.type)) { toast('error', t('imageType')); continue; }
      const im = await readImage(f);
      if (im.data.length > MAX_IMAGE_CHARS) { toast('error', t('imageTooLarge', { name: im.name })); continue; }
      next.push(im);
    }
    setImages(next);
  };

  const submit = async () => {
    const body = text.trim();
    if ((!body && !images.length) || busy || running) return;
    setBusy(true);
    const ok = await send(body, images, session?.mode || 'plan', multi);
    setBusy(false);
    if (ok) {
      setText('');
      setImages([]);
    }
  };

  return (
    <div class="composer"
      onDragOver={(e) => e.preventDefault()}
      onDrop={(e) => { e.preventDefault(); void addFiles(e.dataTransfer?.files ?? null); }}>
      {images.length ? (
        <div class="attachments">
          {images.map((im, i) => (
            <figure key={i} class="thumb">
              <img src={im.data} alt={im.name} />
              <button type="button" class="icon" aria-label={t('removeImage')} title={t('removeImage')} onClick={() => setImages(images.filter((_, j) => j !== i))}>✕</button>
            </figure>
          ))}
          <span class="muted small">{t('imageLimits')}{context && !context.supports_vision ? ` · ${t('noVision')}` : ''}</span>
        </div>
      ) : null}
      <textarea class="input" rows={3} value={text} placeholder={t('inputPlaceholder')} aria-label={t('inputPlaceholder')}
        onInput={(e) => setText(e.currentTarget.value)}
        onPaste={(e) => { const f = e.clipboardData?.files; if (f && f.length) { e.preventDefault(); void addFiles(f); } }}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) { e.preventDefault(); void submit(); }
        }} />
      <div class="composer-bar">
        <label class="inline">
          <span class="muted small">{t('mode')}</span>
          <select value={session?.mode || 'plan'} aria-label={t('mode')} data-test="mode"
            onChange={(e) => void updateSession(sid, { mode: e.currentTarget.value })}>
            {modes.map((m) => <option key={m.id} value={m.id} title={m.desc}>{m.name}</option>)}
          </select>
        </label>
        <label class="inline">
          <span class="muted small">{t('permission')}</span>
          <select value={settings.permission_level} aria-label={t('permission')} data-test="permission"
            onChange={(e) => void saveSettings({ permission_level: e.currentTarget.value })}>
            {levels.map((m) => <option key={m.id} value={m.id} title={m.desc}>{m.name}</option>)}
          </select>
        </label>
        <label class="inline check">
          <input type="checkbox" checked={multi} onChange={(e) => setMulti(e.currentTarget.checked)} />
          <span class="small">{t('multiAgent')}</span>
        </label>
        {model ? <span class="model-name small muted" title={t('model')}>{model.name}</span> : null}
        <EffortSwitch model={model} />
        <ContextMeterView sid={sid} />
        <span class="spacer" />
        <input ref={fileInput} type="file" accept={IMAGE_TYPES.join(',')} multiple hidden
          onChange={(e) => { void addFiles(e.currentTarget.files); e.currentTarget.value = ''; }} />
        <button type="button" title={t('imageLimits')} onClick={() => fileInput.current?.click()}>{t('attach')}</button>
        {running ? (
          <button type="button" class="danger" onClick={() => runId && void stopRun(runId)} data-test="stop">{t('stop')}</button>
        ) : (
          <button type="button" class="primary" disabled={busy || (!text.trim() && !images.length)} onClick={() => void submit()} data-test="send">{t('send')}</button>
        )}
      </div>
    </div>
  );
}

export function ChatView() {
  const sid = useStore((s) => s.sessionId);
  const session = useStore((s) => currentSession(s));
  const projectId = useStore((s) => s.projectId);
  if (!sid) {
    return (
      <div class="empty">
        <p>{projectId ? t('noSession') : t('noProject')}</p>
        {projectId ? <button type="button" class="primary" onClick={() => void newSession()}>{t('newChat')}</button> : null}
      </div>
    );
  }
  return (
    <div class="chat">
      <header class="view-head"><h1>{session?.title ?? ''}</h1></header>
      <MessageList sid={sid} />
      <Composer key={sid} sid={sid} />
    </div>
  );
}
