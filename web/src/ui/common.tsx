// Small pieces shared by the views: confirmation dialog, diff view, Markdown view, byte sizes.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { ComponentChildren } from 'preact';
import { t } from '../i18n';
import { loadedRenderer, loadRenderer } from '../markdown/lazy';
import type { MarkdownView } from '../markdown/render';
import type { DiffRow } from '../types';

// ---- confirmation ----

interface Pending {
  message: string;
  resolve: (ok: boolean) => void;
}
let showConfirm: ((p: Pending) => void) | null = null;

export function confirmDialog(message: string): Promise<boolean> {
  return new Promise((resolve) => {
    if (!showConfirm) resolve(window.confirm(message));
    else showConfirm({ message, resolve });
  });
}

export function ConfirmHost() {
  const [pending, setPending] = useState<Pending | null>(null);
  const ref = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    showConfirm = setPending;
    return () => {
      showConfirm = null;
    };
  }, []);
  useEffect(() => {
    const d = ref.current;
    if (!d) return;
    if (pending && !d.open) d.showModal();
    if (!pending && d.open) d.close();
  }, [pending]);
  const answer = (ok: boolean) => {
    pending?.resolve(ok);
    setPending(null);
  };
  return (
    <dialog ref={ref} class="confirm" onCancel={(e) => { e.preventDefault(); answer(false); }}>
      <p>{pending?.message}</p>
      <div class="row end">
        <button type="button" onClick={() => answer(false)}>{t('cancel')}</button>
        <button type="button" class="danger" onClick={() => answer(true)} data-test="confirm-ok">{t('confirm')}</button>
      </div>
    </dialog>
  );
}

// ---- diff ----

type Pair = { left?: DiffRow; right?: DiffRow; hunk?: DiffRow };

function pairs(rows: DiffRow[]): Pair[] {
  const out: Pair[] = [];
  let dels: DiffRow[] = [];
  let adds: DiffRow[] = [];
  const flush = () => {
    for (let i = 0; i < Math.max(dels.length, adds.length); ++i) out.push({ left: dels[i], right: adds[i] });
    dels = [];
    adds = [];
  };
  for (const r of rows) {
    if (r.type === 'del') {
      if (adds.length) flush();
      dels.push(r);
    } else if (r.type === 'add') adds.push(r);
    else {
      flush();
      if (r.type === 'hunk') out.push({ hunk: r });
      else out.push({ left: r, right: r });
    }
  }
  flush();
  return out;
}

export function DiffView({ rows, initial = 'unified' }: { rows: DiffRow[]; initial?: 'unified' | 'split' }) {
  const [layout, setLayout] = useState<'unified' | 'split'>(initial);
  if (!rows.length) return <p class="muted">{t('noChanges')}</p>;
  return (
    <div class="diff">
      <div class="row diff-tabs" role="group">
        <button type="button" class={layout === 'unified' ? 'on' : ''} aria-pressed={layout === 'unified'} onClick={() => setLayout('unified')}>{t('unified')}</button>
        <button type="button" class={layout === 'split' ? 'on' : ''} aria-pressed={layout === 'split'} onClick={() => setLayout('split')}>{t('sideBySide')}</button>
      </div>
      <div class="diff-scroll">
        {layout === 'unified' ? (
          <table class="diff-table unified">
            <tbody>
              {rows.map((r, i) => (
                <tr key={i} class={`d-${r.type}`}>
                  {r.type === 'hunk' ? <td colSpan={3} class="hunk">{r.text}</td> : (
                    <>
                      <td class="ln">{r.old}</td>
                      <td class="ln">{r.new}</td>
                      <td class="tx"><span class="sign">{r.type === 'add' ? '+' : r.type === 'del' ? '-' : ' '}</span>{r.text}</td>
                    </>
                  )}
                </tr>
              ))}
            </tbody>
          </table>
        ) : (
          <table class="diff-table split">
            <tbody>
              {pairs(rows).map((p, i) => p.hunk ? (
                <tr key={i} class="d-hunk"><td colSpan={4} class="hunk">{p.hunk.text}</td></tr>
              ) : (
                <tr key={i}>
                  <td class="ln">{p.left?.old}</td>
                  <td class={`tx ${p.left ? `d-${p.left.type}` : 'd-none'}`}>{p.left?.text}</td>
                  <td class="ln">{p.right?.new}</td>
                  <td class={`tx ${p.right ? `d-${p.right.type}` : 'd-none'}`}>{p.right?.text}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </div>
    </div>
  );
}

// ---- Markdown ----

// Renders untrusted Markdown safely; a growing text (streaming) re-renders only its last block.
export function Markdown({ text, streaming = false, class: cls = '' }: { text: string; streaming?: boolean; class?: string }) {
  const ref = useRef<HTMLDivElement>(null);
  const view = useRef<MarkdownView | null>(null);
  const [, setLoaded] = useState(false);
  const renderer = loadedRenderer();
  useLayoutEffect(() => {
    if (!ref.current) return;
    if (!renderer) {
      // The renderer is loaded apart from the page: render once it is here.
      void loadRenderer().then(() => setLoaded(true));
      return;
    }
    if (!view.current) view.current = new renderer.MarkdownView(ref.current);
    view.current.set(text, streaming);
  }, [text, streaming, renderer]);
  useEffect(() => () => view.current?.dispose(), []);
  return <div ref={ref} class={`md ${cls}`} />;
}

export function formatSize(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1024 / 1024).toFixed(1)} MB`;
}

export function formatTime(ts: number): string {
  if (!ts) return '';
  const d = new Date(ts * 1000);
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

export function Field({ label, children, hint }: { label: string; children: ComponentChildren; hint?: string }) {
  return (
    <label class="field">
      <span class="field-label">{label}</span>
      {children}
      {hint ? <span class="hint">{hint}</span> : null}
    </label>
  );
}
