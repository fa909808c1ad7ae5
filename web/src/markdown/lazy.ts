// The Markdown renderer (marked, DOMPurify, highlight.js: more than half of the front end's code) is
// loaded apart from the page, so that the first screen neither downloads nor sets it up. It is
// fetched when a view first shows Markdown, or soon after the first screen, and set up one
// library per task so that no single task holds the page for long.

export type Renderer = typeof import('./render');

let renderer: Renderer | null = null;
let loading: Promise<Renderer> | null = null;
let copyLabel = '复制';

const nextTask = () => new Promise<void>((r) => setTimeout(r, 0));

// The renderer when it is loaded, else null.
export function loadedRenderer(): Renderer | null {
  return renderer;
}

async function loadOnce(): Promise<Renderer> {
  await import('dompurify');
  await nextTask();
  await import('marked');
  await nextTask();
  await import('./highlight');
  await nextTask();
  return import('./render');
}

const idle = () =>
  new Promise<void>((r) => (typeof requestIdleCallback === 'function' ? requestIdleCallback(() => r(), { timeout: 300 }) : setTimeout(r, 0)));

// Runs the renderer's warm-up a step per idle moment. Views render meanwhile; the benchmarks wait for
// the mark, so that they measure the page as a user meets it after the first seconds.
async function warm(r: Renderer): Promise<void> {
  try {
    const steps = r.warmUp();
    for (;;) {
      await idle();
      if (steps.next().done) break;
    }
  } catch {
    /* a warm-up that failed costs the first answer a little more, nothing else */
  }
  performance.mark('nimbra:renderer-ready'); // measured by the benchmarks
}

// The renderer, loaded once; a failed load (the service away for a moment) is tried again, more
// slowly each time, so that the page never stays without it.
export function loadRenderer(): Promise<Renderer> {
  loading ??= (async () => {
    for (let delay = 500; ; delay = Math.min(delay * 2, 8000)) {
      try {
        renderer = await loadOnce();
        renderer.setCopyLabel(copyLabel);
        void warm(renderer);
        return renderer;
      } catch {
        await new Promise((r) => setTimeout(r, delay));
      }
    }
  })();
  return loading;
}

// Loads the renderer when the page is idle after the first screen (within half a second), a library
// per task, so that it is usually in place before the first answer or conversation needs it.
export function preloadRenderer(): void {
  const go = () => void loadRenderer();
  if (typeof requestIdleCallback === 'function') requestIdleCallback(go, { timeout: 500 });
  else setTimeout(go, 100);
}

export function setCopyLabel(label: string): void {
  copyLabel = label;
  renderer?.setCopyLabel(label);
}

// Calls `f` once every Markdown render asked for so far is in the page: after the renderer has
// loaded (when it is being loaded) and the shared queue of waiting renders is empty.
export function whenRendered(f: () => void): void {
  if (renderer) renderer.whenRendered(f);
  else if (!loading) f(); // nothing asked for Markdown yet
  // The views that waited for the renderer render in the task after it arrived.
  else void loading.then((r) => setTimeout(() => r.whenRendered(f), 0));
}
