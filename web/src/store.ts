// The one store of the front end. Its state is replaced, never changed in place, so views compare by
// reference. It is fed by the service's events (handleEvent) and by the answers of the actions below;
// listeners are told at most once per frame, so a stream of thousands of deltas costs one render each
// frame, not one per delta.
import { api, ApiError, EventStream, type ConnectionState } from './api';
import { preloadRenderer } from './markdown/lazy';
import type {
  Approval, Ask, Choice, ContextMeter, ImageAttachment, Json, JsonObject, Message, Model, PlanRecord,
  Project, ServiceEvent, Session, Settings,
} from './types';

export type View =
  | 'chat' | 'files' | 'notes' | 'memories' | 'audit' | 'models' | 'settings'
  | 'lab' | 'automation' | 'account' | 'maintenance';

export interface ToolResult {
  ok: boolean;
  status?: string;
  kind?: string;
  output?: string;
  error?: string;
  data?: JsonObject;
}

export interface ToolCard {
  key: string;
  name: string;
  args: Json;
  output: string; // streamed tool_output text
  result?: ToolResult;
  agentId?: string;
}

export type TimelineItem =
  | { type: 'tool'; card: ToolCard }
  | { type: 'note'; key: string; text: string }
  | { type: 'notice'; key: string; level: string; message: string }
  | { type: 'plan'; key: string };

export interface AgentCard {
  id: string;
  name: string;
  role: string;
  status: string;
  progress: number;
  output: string;
  text: string; // what the agent streamed
}

export interface PlanState {
  plan: PlanRecord;
  multi: boolean;
  autoApproved: boolean;
  decision: '' | 'approved' | 'rejected';
}

export interface RunState {
  id: string;
  sessionId: string;
  projectId: string;
  status: string; // running, done, cancelled, error
  text: string;
  reasoning: string;
  items: TimelineItem[];
  plan: PlanState | null;
  agents: AgentCard[];
  agentsDone: boolean;
  model: string;
  startedAt: number;
  resets: number;
}

// A tool run started directly from a view (terminal, code or web search, page fetch).
export interface DirectRun {
  id: string;
  name: string;
  output: string;
  result?: ToolResult;
}

// A code lab run (a script or a package action), fed by its lab_status and lab_output events.
export interface LabRun {
  id: string;
  sessionId: string;
  label: string;
  language: string;
  state: 'starting' | 'running' | 'exited';
  output: string; // the streamed output's end
  exitCode: number | null;
  timedOut: boolean;
  duration: number | null;
  error: string; // the start's failure, when it did not start
}

export interface Toast {
  id: number;
  level: string;
  title: string;
  message: string;
}

// The cloud account as the service reports it (its state route and the answers of sign-in, register,
// refresh and password change).
export interface CloudState {
  logged_in: boolean;
  user: JsonObject;
  quota: JsonObject;
  cloud: string;
  update: JsonObject;
}

// The last update_progress event of an installer download.
export interface UpdateProgress {
  stage: string; // download, ready
  received: number;
  total: number;
  percent: number;
}

export interface ScheduleFired {
  id: string;
  name: string;
  runId: string;
  ts: number;
}

export interface State {
  ready: boolean;
  bootError: string;
  app: { name: string; tagline: string; version: string };
  settings: Settings;
  modes: Choice[];
  permissionLevels: Choice[];
  reasoningTiers: Choice[];
  paths: Record<string, string>;
  projects: Project[];
  sessions: Record<string, Session[]>;
  models: Model[];
  projectId: string;
  sessionId: string;
  view: View;
  messages: Record<string, Message[]>;
  loading: Record<string, boolean>;
  runs: Record<string, RunState>;
  sessionRun: Record<string, string>; // conversation id -> id of its latest run seen here
  approvals: Approval[];
  asks: Ask[];
  direct: Record<string, DirectRun>;
  context: Record<string, ContextMeter>;
  toasts: Toast[];
  connection: ConnectionState;
  routes: string[]; // every path of the service's API description
  openFile: { path: string; nonce: number } | null;
  lab: Record<string, LabRun>; // lab run id -> run
  labShown: Record<string, string>; // conversation id -> the lab run its panel shows
  scheduleFired: ScheduleFired[]; // the newest schedule firings heard on the stream, newest first
  cloud: CloudState | null; // null until first read
  updateProgress: UpdateProgress | null;
}

const DEFAULT_SETTINGS: Settings = {
  theme: 'light', permission_level: 'standard', allow_outside_workspace: true, auto_memory: true,
  context_char_limit: 60000, compression_threshold: 0.72, auto_approve: [], active_model: '',
  multi_agent_default: false, notifications: true, language: 'zh-CN', ai_name: 'Nimbra', user_address: '',
  ai_persona: '', long_term_memory: '', long_term_rules: '',
};

function initialState(): State {
  return {
    ready: false, bootError: '', app: { name: 'Nimbra', tagline: '', version: '' }, settings: DEFAULT_SETTINGS,
    modes: [], permissionLevels: [], reasoningTiers: [], paths: {}, projects: [], sessions: {}, models: [],
    projectId: '', sessionId: '', view: 'chat', messages: {}, loading: {}, runs: {}, sessionRun: {},
    approvals: [], asks: [], direct: {}, context: {}, toasts: [], connection: 'connecting', routes: [],
    openFile: null, lab: {}, labShown: {}, scheduleFired: [], cloud: null, updateProgress: null,
  };
}

type Listener = () => void;

export class Store {
  private state: State = initialState();
  private listeners = new Set<Listener>();
  private scheduled = false;

  get(): State {
    return this.state;
  }

  update(change: Partial<State> | ((s: State) => Partial<State>)): void {
    const part = typeof change === 'function' ? change(this.state) : change;
    this.state = { ...this.state, ...part };
    this.schedule();
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // Tells the listeners now instead of at the next frame (tests and measurements).
  flush(): void {
    this.scheduled = false;
    for (const l of Array.from(this.listeners)) l();
  }

  private schedule(): void {
    if (this.scheduled) return;
    this.scheduled = true;
    let done = false;
    const run = () => {
      if (done) return;
      done = true;
      this.flush();
    };
    requestAnimationFrame(run);
    setTimeout(run, 50); // frames stop in a hidden tab; events must still land
  }
}

export const store = new Store();

// ---- helpers over the state ----

function upsertRun(s: State, id: string, data: JsonObject): RunState {
  const existing = s.runs[id];
  if (existing) return existing;
  return {
    id, sessionId: String(data.session_id ?? ''), projectId: String(data.project_id ?? ''), status: 'running',
    text: '', reasoning: '', items: [], plan: null, agents: [], agentsDone: false, model: '', startedAt: Date.now(),
    resets: 0,
  };
}

function withRun(id: string, data: JsonObject, change: (r: RunState) => Partial<RunState>): void {
  store.update((s) => {
    const run = upsertRun(s, id, data);
    const next = { ...run, ...change(run) };
    const out: Partial<State> = { runs: { ...s.runs, [id]: next } };
    if (next.sessionId && s.sessionRun[next.sessionId] !== id && !s.runs[id]) {
      out.sessionRun = { ...s.sessionRun, [next.sessionId]: id };
    }
    return out;
  });
}

let keySeq = 0;
const nextKey = () => `k${++keySeq}`;
let toastSeq = 0;

export function toast(level: string, title: string, message = ''): void {
  const id = ++toastSeq;
  store.update((s) => ({ toasts: [...s.toasts, { id, level, title, message }].slice(-5) }));
  setTimeout(() => dismissToast(id), level === 'error' ? 8000 : 5000);
}

export function dismissToast(id: number): void {
  store.update((s) => ({ toasts: s.toasts.filter((t) => t.id !== id) }));
}

function fail(e: unknown): void {
  const message = e instanceof ApiError || e instanceof Error ? e.message : String(e);
  toast('error', message);
}

// Runs an action and shows its failure as a toast; an {ok: false} answer counts as a failure.
export async function attempt<T>(fn: () => Promise<T>): Promise<T | null> {
  try {
    const r = await fn();
    if (r && typeof r === 'object' && (r as { ok?: boolean }).ok === false) {
      toast('error', String((r as { error?: string }).error ?? ''));
      return null;
    }
    return r;
  } catch (e) {
    fail(e);
    return null;
  }
}

function toolResult(d: JsonObject): ToolResult {
  return {
    ok: Boolean(d.ok), status: d.status as string | undefined, kind: d.kind as string | undefined,
    output: (d.output as string | undefined) ?? '', error: (d.error as string | undefined) ?? '',
    data: (d.data as JsonObject | undefined) ?? undefined,
  };
}

// ---- events ----

export function handleEvent(ev: ServiceEvent): void {
  const d = ev.data;
  const runId = String(d.run_id ?? '');
  const s = store.get();
  switch (ev.type) {
    case 'settings_changed':
      if (d.settings && typeof d.settings === 'object') store.update({ settings: { ...DEFAULT_SETTINGS, ...(d.settings as Settings) } });
      return;
    case 'approval':
      store.update((st) => ({
        approvals: st.approvals.some((a) => a.id === d.id) ? st.approvals : [...st.approvals, d as unknown as Approval],
      }));
      return;
    case 'ask_user':
      store.update((st) => ({ asks: st.asks.some((a) => a.id === d.id) ? st.asks : [...st.asks, d as unknown as Ask] }));
      return;
    case 'update_progress':
      store.update({
        updateProgress: {
          stage: String(d.stage ?? ''), received: Number(d.received ?? 0), total: Number(d.total ?? 0),
          percent: Number(d.percent ?? 0),
        },
      });
      return;
    case 'schedule_fired':
      store.update((st) => ({
        scheduleFired: [{ id: String(d.id ?? ''), name: String(d.name ?? ''), runId, ts: ev.ts ?? Date.now() / 1000 },
          ...st.scheduleFired].slice(0, 20),
      }));
      return;
    case 'notification':
      if (store.get().settings.notifications !== false) toast(String(d.level ?? 'info'), String(d.title ?? ''), String(d.message ?? ''));
      return;
    case 'lab_status':
    case 'lab_output':
      handleLab(ev, runId);
      return;
  }
  if (!runId) return;
  if (!s.runs[runId] && (runId.startsWith('tool-') || s.direct[runId])) {
    handleDirect(ev, runId);
    return;
  }
  switch (ev.type) {
    case 'run_status': {
      const status = String(d.status ?? '');
      withRun(runId, d, () => ({ status }));
      if (status !== 'running') finishRun(runId);
      return;
    }
    case 'assistant_delta': {
      const text = String(d.text ?? '');
      const agentId = String(d.agent_id ?? '');
      if (agentId) withRun(runId, d, (r) => ({ agents: agentText(r.agents, agentId, String(d.agent_name ?? ''), text) }));
      else withRun(runId, d, (r) => ({ text: r.text + text }));
      return;
    }
    case 'assistant_reasoning':
      withRun(runId, d, (r) => ({ reasoning: r.reasoning + String(d.text ?? '') }));
      return;
    case 'assistant_reset':
      // The model call is retried: the partial answer is dropped.
      withRun(runId, d, (r) => ({ text: '', resets: r.resets + 1 }));
      return;
    case 'assistant_note':
      withRun(runId, d, (r) => ({
        text: d.agent_id ? r.text : '',
        items: [...r.items, { type: 'note', key: nextKey(), text: String(d.text ?? '') }],
      }));
      return;
    case 'tool_call': {
      const card: ToolCard = { key: nextKey(), name: String(d.name ?? ''), args: d.args ?? {}, output: '', agentId: String(d.agent_id ?? '') };
      // Text streamed before a tool call comes back as an assistant_note; the live text starts again.
      withRun(runId, d, (r) => ({ items: [...r.items, { type: 'tool', card }] }));
      return;
    }
    case 'tool_output':
      withRun(runId, d, (r) => ({ items: patchOpenTool(r.items, (c) => ({ ...c, output: c.output + String(d.text ?? '') })) }));
      return;
    case 'tool_result':
      withRun(runId, d, (r) => ({
        items: patchOpenTool(r.items, (c) => ({ ...c, result: toolResult(d) }), String(d.name ?? '')),
      }));
      return;
    case 'notice': {
      const level = String(d.level ?? 'info');
      if (level === 'silent') return;
      withRun(runId, d, (r) => ({ items: [...r.items, { type: 'notice', key: nextKey(), level, message: String(d.message ?? '') }] }));
      return;
    }
    case 'plan':
      withRun(runId, d, (r) => ({
        plan: { plan: (d.plan ?? {}) as PlanRecord, multi: Boolean(d.multi), autoApproved: Boolean(d.auto_approved), decision: '' },
        items: r.plan ? r.items : [...r.items, { type: 'plan', key: nextKey() }],
      }));
      return;
    case 'agent_status': {
      const id = String(d.agent_id ?? '');
      withRun(runId, d, (r) => {
        const agents = r.agents.slice();
        const i = agents.findIndex((a) => a.id === id);
        const base = i >= 0 ? agents[i] : { id, name: '', role: '', status: '', progress: 0, output: '', text: '' };
        const next: AgentCard = {
          ...base, name: String(d.name ?? base.name), role: String(d.role ?? base.role), status: String(d.status ?? ''),
          progress: Number(d.progress ?? 0), output: d.output !== undefined ? String(d.output) : base.output,
        };
        if (i >= 0) agents[i] = next;
        else agents.push(next);
        return { agents };
      });
      return;
    }
    case 'agents_complete':
      withRun(runId, d, () => ({ agentsDone: true }));
      return;
    case 'model_used':
      withRun(runId, d, () => ({ model: String(d.model ?? '') }));
      return;
    case 'assistant_message': {
      const sid = String(d.session_id ?? s.runs[runId]?.sessionId ?? '');
      const message: Message = {
        id: (d.message_id as number) ?? nextKey(), role: 'assistant', content: String(d.content ?? ''),
        meta: (d.meta ?? {}) as Message['meta'], created_at: ev.ts ?? Date.now() / 1000,
      };
      store.update((st) => {
        const list = st.messages[sid];
        if (!list || list.some((m) => m.id === message.id)) return {};
        return { messages: { ...st.messages, [sid]: [...list, message] } };
      });
      return;
    }
    case 'context_compressed':
      if (d.session_id) void loadContext(String(d.session_id));
      return;
  }
}

function agentText(agents: AgentCard[], id: string, name: string, text: string): AgentCard[] {
  const out = agents.slice();
  const i = out.findIndex((a) => a.id === id);
  if (i >= 0) out[i] = { ...out[i], text: out[i].text + text };
  else out.push({ id, name, role: '', status: 'running', progress: 0, output: '', text });
  return out;
}

// Changes the newest tool card that has no result yet (of that name, when one is given).
function patchOpenTool(items: TimelineItem[], change: (c: ToolCard) => ToolCard, name = ''): TimelineItem[] {
  for (let i = items.length - 1; i >= 0; --i) {
    const it = items[i];
    if (it.type === 'tool' && !it.card.result && (!name || it.card.name === name)) {
      const out = items.slice();
      out[i] = { type: 'tool', card: change(it.card) };
      return out;
    }
  }
  return items;
}

function handleDirect(ev: ServiceEvent, runId: string): void {
  const d = ev.data;
  store.update((s) => {
    const run = s.direct[runId] ?? { id: runId, name: String(d.name ?? ''), output: '' };
    let next = run;
    if (ev.type === 'tool_call') next = { ...run, name: String(d.name ?? run.name) };
    else if (ev.type === 'tool_output') next = { ...run, output: run.output + String(d.text ?? '') };
    else if (ev.type === 'tool_result') next = { ...run, result: toolResult(d) };
    else return {};
    return { direct: { ...s.direct, [runId]: next } };
  });
}

// Characters of a lab run's output the page keeps (the service keeps its own copy).
const LAB_OUTPUT_KEEP = 200000;

function labRun(id: string, sessionId: string): LabRun {
  return { id, sessionId, label: '', language: '', state: 'starting', output: '', exitCode: null, timedOut: false, duration: null, error: '' };
}

function keepLabOutput(text: string): string {
  return text.length > LAB_OUTPUT_KEEP ? text.slice(-LAB_OUTPUT_KEEP) : text;
}

function handleLab(ev: ServiceEvent, runId: string): void {
  if (!runId) return;
  const d = ev.data;
  store.update((s) => {
    const run = s.lab[runId] ?? labRun(runId, String(d.session_id ?? ''));
    let next: LabRun;
    if (ev.type === 'lab_output') {
      next = { ...run, output: keepLabOutput(run.output + String(d.text ?? '')) };
    } else if (d.state === 'running') {
      if (run.state === 'exited') return {};
      next = { ...run, state: 'running', label: String(d.label ?? run.label), language: String(d.language ?? run.language) };
    } else {
      next = {
        ...run, state: 'exited', exitCode: typeof d.exit_code === 'number' ? d.exit_code : null, timedOut: d.timed_out === true,
        duration: typeof d.duration === 'number' ? d.duration : null, label: String(d.label ?? run.label),
      };
    }
    return { lab: { ...s.lab, [runId]: next } };
  });
}

// A new id for a lab run or package action, proposed to the service so that the events that arrive
// before its answer are matched.
export function newLabRunId(prefix: 'lab-' | 'pip-'): string {
  const bytes = new Uint8Array(5);
  crypto.getRandomValues(bytes);
  return prefix + Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

// Starts a lab run or package action of a conversation and shows it in the conversation's lab panel.
// `start` gets the proposed id; the id the service answers with is the one kept.
export async function startLab(sessionId: string, prefix: 'lab-' | 'pip-', label: string,
  start: (runId: string) => Promise<{ ok: true; run_id: string } | { ok: false; error: string }>): Promise<string> {
  const proposed = newLabRunId(prefix);
  store.update((s) => ({
    lab: { ...s.lab, [proposed]: { ...labRun(proposed, sessionId), label } },
    labShown: { ...s.labShown, [sessionId]: proposed },
  }));
  let error = '';
  let id = proposed;
  try {
    const r = await start(proposed);
    if (r.ok) id = r.run_id;
    else error = r.error;
  } catch (e) {
    error = e instanceof Error ? e.message : String(e);
  }
  store.update((s) => {
    const lab = { ...s.lab };
    if (error) lab[proposed] = { ...lab[proposed], state: 'exited', error };
    else if (id !== proposed) {
      lab[id] = { ...(lab[id] ?? labRun(id, sessionId)), label: lab[id]?.label || label };
      delete lab[proposed];
    }
    return { lab, labShown: { ...s.labShown, [sessionId]: id } };
  });
  return error ? '' : id;
}

// Reads a lab run's state again: while the event stream was away its end may have been missed.
export async function refreshLab(runId: string): Promise<void> {
  const r = await api.lab.state(runId).catch(() => null);
  if (!r || !r.ok) return;
  store.update((s) => {
    const run = s.lab[runId];
    if (!run) return {};
    return {
      lab: { ...s.lab, [runId]: { ...run, output: keepLabOutput(r.output), state: r.done ? 'exited' : run.state, exitCode: r.exit_code } },
    };
  });
}

// After a run ends: its approvals and questions are gone, the conversation's list and meter change.
function finishRun(runId: string): void {
  const run = store.get().runs[runId];
  store.update((s) => ({
    approvals: s.approvals.filter((a) => a.run_id !== runId),
    asks: s.asks.filter((a) => a.run_id !== runId),
  }));
  if (run?.sessionId) {
    void loadContext(run.sessionId);
    if (run.projectId) void refreshSessions(run.projectId);
  }
}

// ---- start and catch-up ----

let stream: EventStream | null = null;

function applyBootstrap(b: Awaited<ReturnType<typeof api.bootstrap>>): void {
  store.update((s) => {
    const projectId = s.projectId && b.projects.some((p) => p.id === s.projectId) ? s.projectId : b.active_project;
    const sessions = { ...s.sessions };
    if (b.active_project) sessions[b.active_project] = b.sessions;
    return {
      ready: true, bootError: '', app: b.app, settings: { ...DEFAULT_SETTINGS, ...b.settings }, modes: b.modes,
      permissionLevels: b.permission_levels, reasoningTiers: b.reasoning_tiers, paths: b.paths, projects: b.projects,
      models: b.models, sessions, projectId,
    };
  });
}

export async function start(): Promise<void> {
  stream = new EventStream(handleEvent, (connection) => store.update({ connection }), () => void catchUp());
  stream.open();
  await boot();
}

async function boot(): Promise<void> {
  try {
    const b = await api.bootstrap();
    applyBootstrap(b);
    const s = store.get();
    if (s.projectId && !s.sessions[s.projectId]) await refreshSessions(s.projectId);
    const list = store.get().sessions[store.get().projectId] ?? [];
    if (!store.get().sessionId && list.length) await selectSession(list[0].id);
    void loadRoutes();
    void loadPending();
    store.flush();
    // Measured by the benchmarks: the views have rendered by the next frame.
    requestAnimationFrame(() => {
      performance.mark('nimbra:first-screen');
      preloadRenderer();
    });
  } catch (e) {
    store.update({ bootError: e instanceof Error ? e.message : String(e) });
    setTimeout(() => void boot(), 1500);
  }
}

async function loadRoutes(): Promise<void> {
  try {
    const doc = await api.openapi();
    store.update({ routes: Object.keys(doc.paths ?? {}) });
  } catch {
    /* the optional views stay hidden */
  }
}

async function loadPending(): Promise<void> {
  try {
    const [a, q] = await Promise.all([api.pendingApprovals(), api.pendingAsks()]);
    store.update({ approvals: a.approvals, asks: q.asks });
  } catch {
    /* shown again after the next reconnect */
  }
}

// After the stream was interrupted: read again everything that may have changed meanwhile.
export async function catchUp(): Promise<void> {
  try {
    const b = await api.bootstrap();
    applyBootstrap(b);
    const s = store.get();
    if (s.projectId) await refreshSessions(s.projectId);
    await loadPending();
    if (s.sessionId) {
      await loadMessages(s.sessionId);
      await settleRuns(s.projectId);
      void loadContext(s.sessionId);
    }
  } catch (e) {
    fail(e);
  }
}

// Runs shown as running whose record says otherwise ended while the stream was away.
async function settleRuns(projectId: string): Promise<void> {
  const live = Object.values(store.get().runs).filter((r) => r.status === 'running');
  if (!live.length) return;
  const { runs } = await api.runs(projectId, 50);
  const status = new Map(runs.map((r) => [r.id, r.status]));
  store.update((s) => {
    const next = { ...s.runs };
    for (const r of live) {
      const st = status.get(r.id);
      if (st && st !== 'running') next[r.id] = { ...r, status: st };
      if (!st) next[r.id] = { ...r, status: 'interrupted' };
    }
    return { runs: next };
  });
}

// ---- navigation ----

export function setView(view: View): void {
  store.update({ view });
}

export async function refreshSessions(projectId: string): Promise<void> {
  const { sessions } = await api.sessions(projectId);
  store.update((s) => ({ sessions: { ...s.sessions, [projectId]: sessions } }));
}

export async function refreshProjects(): Promise<void> {
  const { projects } = await api.projects();
  store.update({ projects });
}

export async function selectProject(projectId: string): Promise<void> {
  store.update({ projectId, sessionId: '' });
  await attempt(() => refreshSessions(projectId));
  const list = store.get().sessions[projectId] ?? [];
  if (list.length) await selectSession(list[0].id);
}

export async function selectSession(sessionId: string): Promise<void> {
  store.update({ sessionId, view: store.get().view === 'chat' ? 'chat' : store.get().view });
  await Promise.all([attempt(() => loadMessages(sessionId)), loadContext(sessionId)]);
}

export async function loadMessages(sessionId: string): Promise<void> {
  store.update((s) => ({ loading: { ...s.loading, [sessionId]: true } }));
  try {
    const { messages } = await api.messages(sessionId);
    store.update((s) => ({ messages: { ...s.messages, [sessionId]: messages } }));
  } finally {
    store.update((s) => ({ loading: { ...s.loading, [sessionId]: false } }));
  }
}

export async function loadContext(sessionId: string): Promise<void> {
  try {
    const c = await api.context(sessionId);
    if (c.ok) store.update((s) => ({ context: { ...s.context, [sessionId]: c as ContextMeter } }));
  } catch {
    /* the meter keeps its last value */
  }
}

export function currentSession(s: State = store.get()): Session | undefined {
  return (s.sessions[s.projectId] ?? []).find((x) => x.id === s.sessionId);
}

export function openFileInView(path: string): void {
  store.update({ view: 'files', openFile: { path, nonce: Date.now() } });
}

// ---- projects and conversations ----

export async function addProject(root: string, name: string): Promise<boolean> {
  const r = await attempt(() => api.addProject(root, name || undefined));
  if (!r || !r.ok) return false;
  await attempt(refreshProjects);
  store.update((s) => ({ sessions: { ...s.sessions, [r.project.id]: r.sessions } }));
  await selectProject(r.project.id);
  return true;
}

export async function pinProject(p: Project, pinned: boolean): Promise<void> {
  if (await attempt(() => api.pinProject(p.id, pinned))) await attempt(refreshProjects);
}

// The service checks the name (not blank, not too long, one line) and says why it refuses one.
export async function renameProject(p: Project, name: string): Promise<boolean> {
  const r = await attempt(() => api.renameProject(p.id, name));
  if (!r) return false;
  await attempt(refreshProjects);
  return true;
}

export async function deleteProject(p: Project): Promise<void> {
  if (!(await attempt(() => api.deleteProject(p.id)))) return;
  await attempt(refreshProjects);
  const s = store.get();
  if (s.projectId === p.id) {
    const first = s.projects[0];
    if (first) await selectProject(first.id);
    else store.update({ projectId: '', sessionId: '' });
  }
}

export async function newSession(): Promise<Session | null> {
  const s = store.get();
  const mode = currentSession(s)?.mode || 'plan';
  const r = await attempt(() => api.createSession({ project_id: s.projectId, mode }));
  if (!r) return null;
  await attempt(() => refreshSessions(s.projectId));
  store.update((st) => ({ messages: { ...st.messages, [r.session.id]: [] } }));
  await selectSession(r.session.id);
  store.update({ view: 'chat' });
  return r.session;
}

export async function updateSession(sid: string, fields: { title?: string; mode?: string; pinned?: boolean; model_id?: string }): Promise<void> {
  const r = await attempt(() => api.updateSession(sid, fields));
  if (!r) return;
  await attempt(() => refreshSessions(store.get().projectId));
  if (fields.model_id !== undefined) void loadContext(sid);
}

export async function deleteSession(sid: string): Promise<void> {
  if (!(await attempt(() => api.deleteSession(sid)))) return;
  const s = store.get();
  await attempt(() => refreshSessions(s.projectId));
  if (s.sessionId === sid) {
    const list = store.get().sessions[s.projectId] ?? [];
    if (list.length) await selectSession(list[0].id);
    else store.update({ sessionId: '' });
  }
}

// ---- chat ----

export async function send(text: string, images: ImageAttachment[], mode: string, multi: boolean): Promise<boolean> {
  const s = store.get();
  const sid = s.sessionId;
  if (!sid) return false;
  const local: Message = {
    id: `local-${nextKey()}`, role: 'user', content: text,
    meta: images.length ? { kind: 'user', images } : { kind: 'user' }, created_at: Date.now() / 1000,
  };
  const r = await attempt(() => api.chat({ session_id: sid, text, images, mode, multi_agent: multi }));
  if (!r || !r.ok) return false;
  store.update((st) => ({
    messages: { ...st.messages, [sid]: [...(st.messages[sid] ?? []), local] },
    sessionRun: { ...st.sessionRun, [sid]: r.run_id },
    runs: st.runs[r.run_id] ? st.runs : { ...st.runs, [r.run_id]: upsertRun(st, r.run_id, r as unknown as JsonObject) },
  }));
  void attempt(() => refreshSessions(r.project_id || s.projectId));
  return true;
}

export async function stopRun(runId: string): Promise<void> {
  await attempt(() => api.cancelRun(runId));
}

export async function decidePlan(runId: string, approved: boolean, feedback: string): Promise<void> {
  const r = await attempt(() => api.approvePlan(runId, approved, feedback));
  if (!r) return;
  withRun(runId, {}, (run) => (run.plan ? { plan: { ...run.plan, decision: approved ? 'approved' : 'rejected' } } : {}));
}

export async function decideApproval(a: Approval, decision: 'allow' | 'deny', remember = false): Promise<void> {
  const r = await attempt(() => api.decideApproval(a.id, decision, remember));
  store.update((s) => ({ approvals: s.approvals.filter((x) => x.id !== a.id) }));
  if (!r) void loadPending();
}

export async function answerAsk(q: Ask, answer: string, via: string): Promise<void> {
  const r = await attempt(() => api.answerAsk(q.id, answer, via));
  store.update((s) => ({ asks: s.asks.filter((x) => x.id !== q.id) }));
  if (!r) void loadPending();
}

// ---- settings and models ----

export async function saveSettings(changes: Partial<Settings>): Promise<boolean> {
  const r = await attempt(() => api.saveSettings(changes));
  if (!r) return false;
  store.update({ settings: { ...DEFAULT_SETTINGS, ...r.settings } });
  return true;
}

export async function refreshModels(): Promise<void> {
  const { models } = await api.models();
  store.update({ models });
  const { settings } = await api.settings();
  store.update({ settings: { ...DEFAULT_SETTINGS, ...settings } });
  const sid = store.get().sessionId;
  if (sid) void loadContext(sid);
}

export function startDirect(runId: string, name: string): void {
  store.update((s) => ({ direct: { ...s.direct, [runId]: s.direct[runId] ?? { id: runId, name, output: '' } } }));
}

// ---- cloud account ----

function cloudStateOf(r: JsonObject): CloudState {
  const obj = (v: Json | undefined) => (v && typeof v === 'object' && !Array.isArray(v) ? (v as JsonObject) : {});
  return {
    logged_in: Boolean(r.logged_in), user: obj(r.user), quota: obj(r.quota), cloud: String(r.cloud ?? ''),
    update: obj(r.update),
  };
}

export async function loadCloud(): Promise<void> {
  const r = await attempt(() => api.cloud.state());
  if (r) store.update({ cloud: cloudStateOf(r) });
}

// Runs an account action whose answer carries the account state (sign-in, register, refresh, password,
// sign-out); the official models follow the account, so the model list is read again. An answer of
// ok false is shown as the service words it and read again, since a refresh rejected as expired has
// signed the account out already.
export async function cloudAction(fn: () => Promise<JsonObject>): Promise<boolean> {
  const r = await attempt(fn);
  if (r) store.update({ cloud: cloudStateOf(r) });
  else await loadCloud();
  await attempt(refreshModels);
  return Boolean(r);
}

export function resetUpdateProgress(): void {
  store.update({ updateProgress: null });
}
