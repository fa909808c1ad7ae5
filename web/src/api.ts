// The one module that talks to the service: a typed wrapper over every route and the event stream.
// Views and the store call these functions; nothing else in the front end uses fetch or EventSource.
import type {
  Approval, Ask, AuditEntry, Bootstrap, ContextMeter, DiffRow, Extension, ExtensionManifest, Json, JsonObject,
  LabEnv, LabFile, Memory, Message, Model, Note, Project, RunRecord, Schedule, SecretHit, SelfTestReport,
  ServiceEvent, Session, Settings, StoreStats, TreeEntry,
} from './types';

export class ApiError extends Error {
  constructor(readonly status: number, message: string, readonly body: unknown = null) {
    super(message);
  }
}

// Answers of routes that report an expected failure as {ok: false, error}.
export type Result<T> = ({ ok: true } & T) | { ok: false; error: string; [key: string]: Json | undefined };

type Query = Record<string, string | number | boolean | undefined>;

function url(path: string, query?: Query): string {
  if (!query) return path;
  const params = new URLSearchParams();
  for (const [k, v] of Object.entries(query)) if (v !== undefined) params.set(k, String(v));
  const q = params.toString();
  return q ? `${path}?${q}` : path;
}

async function call<T>(method: string, path: string, body?: unknown, query?: Query): Promise<T> {
  const init: RequestInit = { method, headers: { Accept: 'application/json' } };
  if (body !== undefined) {
    init.body = JSON.stringify(body);
    (init.headers as Record<string, string>)['Content-Type'] = 'application/json';
  }
  let res: Response;
  try {
    res = await fetch(url(path, query), init);
  } catch (e) {
    throw new ApiError(0, e instanceof Error ? e.message : String(e));
  }
  const text = await res.text();
  let data: unknown = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    data = text;
  }
  if (!res.ok) {
    const detail = data && typeof data === 'object' ? (data as JsonObject).error ?? (data as JsonObject).detail : data;
    throw new ApiError(res.status, `HTTP ${res.status}${detail ? ': ' + JSON.stringify(detail) : ''}`, data);
  }
  return data as T;
}

const get = <T>(path: string, query?: Query) => call<T>('GET', path, undefined, query);

// A GET whose answer is kept as text (a download).
async function getText(path: string, query?: Query): Promise<string> {
  let res: Response;
  try {
    res = await fetch(url(path, query));
  } catch (e) {
    throw new ApiError(0, e instanceof Error ? e.message : String(e));
  }
  const text = await res.text();
  if (!res.ok) throw new ApiError(res.status, `HTTP ${res.status}${text ? ': ' + text.slice(0, 200) : ''}`, text);
  return text;
}
const post = <T>(path: string, body: unknown = {}) => call<T>('POST', path, body);
const patch = <T>(path: string, body: unknown) => call<T>('PATCH', path, body);
const del = <T>(path: string) => call<T>('DELETE', path);
const seg = encodeURIComponent;

export interface ChatRequest {
  session_id: string;
  text: string;
  images?: { name: string; data: string }[];
  mode?: string;
  multi_agent?: boolean;
}

export interface ModelInput {
  id?: string;
  name?: string;
  base_url?: string;
  api_key?: string;
  model?: string;
  priority?: number;
  is_default?: boolean;
  context_window?: number | string;
  reasoning_effort?: string;
  reasoning_efforts?: string[];
  supports_vision?: boolean;
}

export interface ScheduleInput {
  name: string;
  prompt: string;
  project_id: string;
  interval_minutes: number;
  daily_at: string;
}

export interface LabRunRequest {
  session_id: string;
  code?: string;
  path?: string;
  language?: string;
  stdin?: string;
  timeout?: number;
  run_id?: string;
}

export interface LabStarted {
  run_id: string;
  session_id: string;
  language: string;
  path: string;
  label: string;
  pid: number;
}

export interface OpenApiDocument {
  openapi: string;
  paths: Record<string, Record<string, { summary?: string }>>;
}

export const api = {
  // Frame, bootstrap and settings.
  health: () => get<{ ok: boolean; app: string; version: string; data_dir: string; frozen: boolean; ts: number }>('/api/health'),
  logs: (lines = 200) => get<{ logs: { ts: number; level: string; logger: string; message: string }[] }>('/api/logs', { lines }),
  openapi: () => get<OpenApiDocument>('/api/openapi.json'),
  bootstrap: () => get<Bootstrap>('/api/bootstrap'),
  settings: () => get<{ settings: Settings }>('/api/settings'),
  saveSettings: (changes: Partial<Settings>) => post<{ ok: true; settings: Settings }>('/api/settings', { patch: changes }),

  // Approvals, questions, runs.
  decideApproval: (id: string, decision: 'allow' | 'deny', remember = false) =>
    post<Result<object>>(`/api/approvals/${seg(id)}`, { decision, remember }),
  pendingApprovals: () => get<{ approvals: Approval[] }>('/api/approvals/pending'),
  answerAsk: (id: string, answer: string, via = '') => post<Result<object>>(`/api/asks/${seg(id)}`, { answer, via }),
  pendingAsks: () => get<{ asks: Ask[] }>('/api/asks/pending'),
  chat: (req: ChatRequest) =>
    post<Result<{ run_id: string; session_id: string; project_id: string; status: string }>>('/api/chat', req),
  approvePlan: (runId: string, approved: boolean, feedback = '') =>
    post<Result<object>>(`/api/runs/${seg(runId)}/approve_plan`, { approved, feedback }),
  cancelRun: (runId: string) =>
    post<Result<{ forced: boolean; streams: number; processes: number; approvals: number; asks: number }>>(
      `/api/runs/${seg(runId)}/cancel`),
  runs: (projectId = '', limit = 50) => get<{ runs: RunRecord[] }>('/api/runs', { project_id: projectId, limit }),
  context: (sid: string) => get<ContextMeter | { ok: false; error: string }>(`/api/sessions/${seg(sid)}/context`),

  // Projects and conversations.
  projects: () => get<{ projects: Project[] }>('/api/projects'),
  addProject: (root: string, name?: string) =>
    post<Result<{ project: Project; sessions: Session[] }>>('/api/projects', name ? { root, name } : { root }),
  pinProject: (pid: string, pinned: boolean) => patch<{ ok: true; project: Project | null }>(`/api/projects/${seg(pid)}`, { pinned }),
  renameProject: (pid: string, name: string) =>
    patch<Result<{ project: Project | null }>>(`/api/projects/${seg(pid)}`, { name }),
  deleteProject: (pid: string) => del<{ ok: true }>(`/api/projects/${seg(pid)}`),
  sessions: (pid: string) => get<{ sessions: Session[] }>(`/api/projects/${seg(pid)}/sessions`),
  createSession: (fields: { project_id?: string; title?: string; mode?: string; model_id?: string }) =>
    post<{ ok: true; session: Session }>('/api/sessions', fields),
  updateSession: (sid: string, fields: { title?: string; mode?: string; model_id?: string; pinned?: boolean }) =>
    patch<{ ok: true; session: Session | null }>(`/api/sessions/${seg(sid)}`, fields),
  deleteSession: (sid: string) => del<{ ok: true }>(`/api/sessions/${seg(sid)}`),
  messages: (sid: string) => get<{ messages: Message[]; session: Session | null }>(`/api/sessions/${seg(sid)}/messages`),

  // Models.
  models: () => get<{ models: Model[] }>('/api/models'),
  saveModel: (m: ModelInput) => post<Result<{ model: Model }>>('/api/models', m),
  setEffort: (mid: string, effort: string) => post<Result<{ model: Model }>>(`/api/models/${seg(mid)}/effort`, { effort }),
  deleteModel: (mid: string) => del<Result<object>>(`/api/models/${seg(mid)}`),
  testModel: (m: ModelInput) => post<Result<{ reply: string }>>('/api/models/test', m),
  activateModel: (id: string) => post<Result<{ active_model: string }>>('/api/models/activate', { id }),

  // Workspace files, terminal and search boxes.
  readPicked: (path: string) => post<Result<{ name: string; is_image: boolean; data_url?: string; text?: string }>>(
    '/api/system/read_file', { path }),
  savePicked: (path: string, content: string) => post<Result<{ path: string }>>('/api/system/save_file', { path, content }),
  tree: (sid: string, path = '.', depth = 1) =>
    get<Result<{ entries: TreeEntry[]; root: string; truncated: boolean }>>('/api/files/tree', { session_id: sid, path, depth }),
  readFile: (sid: string, path: string) =>
    get<Result<{ path: string; content: string; lines: number; size: number; encoding: string }> & { is_dir?: boolean }>(
      '/api/files/read', { session_id: sid, path }),
  resolvePath: (sid: string, path: string) =>
    get<Result<{ path: string; absolute?: string; abbreviated: boolean }>>('/api/files/resolve', { session_id: sid, path }),
  rawUrl: (sid: string, path: string) => url('/api/files/raw', { session_id: sid, path }),
  writeFile: (sid: string, path: string, content: string) =>
    post<Result<{ path: string; diff: string; diff_rows: DiffRow[]; backup: boolean; encoding: string }>>(
      '/api/files/write', { session_id: sid, path, content }),
  mkdir: (sid: string, path: string) => post<Result<object>>('/api/files/mkdir', { session_id: sid, path }),
  rename: (sid: string, src: string, dst: string) => post<Result<object>>('/api/files/rename', { session_id: sid, src, dst }),
  deletePath: (sid: string, path: string) => post<Result<{ trash: string }>>('/api/files/delete', { session_id: sid, path }),
  batchReplace: (sid: string, find: string, replace: string, glob: string, apply: boolean) =>
    post<Result<{ dry_run?: boolean; applied?: number; total?: number; hits: { path: string; count: number }[] }>>(
      '/api/files/batch_replace', { session_id: sid, find, replace, glob, apply }),
  diff: (sid: string, path: string, content: string) =>
    post<Result<{ diff: string; rows: DiffRow[] }>>('/api/diff', { session_id: sid, path, content }),
  terminal: (sid: string, command: string, runId?: string, timeout = 120) =>
    post<Result<{ run_id: string }>>('/api/terminal', { session_id: sid, command, timeout, run_id: runId }),
  searchCode: (sid: string, query: string, path = '.') => post<Result<{ run_id: string }>>('/api/search/code', { session_id: sid, query, path }),
  searchWeb: (sid: string, query: string) => post<Result<{ run_id: string }>>('/api/search/web', { session_id: sid, query }),
  fetchPage: (sid: string, u: string) => post<Result<{ run_id: string }>>('/api/web/fetch', { session_id: sid, url: u }),

  // Memories, audit, notes, recordings and minutes.
  memories: (projectId = '') => get<{ memories: Memory[] }>('/api/memories', { project_id: projectId }),
  addMemory: (content: string, projectId: string, tags: string, scope: string) =>
    post<Result<{ memory: Memory }>>('/api/memories', { content, project_id: projectId, tags, scope }),
  deleteMemory: (mid: string) => del<{ ok: true }>(`/api/memories/${seg(mid)}`),
  audit: (projectId = '', limit = 200) => get<{ audit: AuditEntry[] }>('/api/audit', { project_id: projectId, limit }),
  notes: (projectId = '') => get<{ notes: Note[] }>('/api/notes', { project_id: projectId }),
  saveNote: (note: Partial<Note>) => post<{ ok: true; note: Note }>('/api/notes', note),
  deleteNote: (nid: string) => del<{ ok: true }>(`/api/notes/${seg(nid)}`),
  saveRecording: (data: string, suffix: string, sessionId = '') =>
    post<Result<{ path: string; url: string; transcribed: boolean; notice: string }>>('/api/notes/audio',
      { data, suffix, session_id: sessionId }),
  audioUrl: (name: string) => `/api/audio/${seg(name)}`,
  minutes: (id: string) => post<Result<{ minutes: string; model?: string; degraded?: boolean }>>('/api/notes/minutes', { id }),

  // The code lab; run output arrives on the event stream as lab_status and lab_output events.
  lab: {
    env: () => get<LabEnv>('/api/lab/env'),
    files: (sid: string) => get<Result<{ root: string; files: LabFile[] }>>('/api/lab/files', { session_id: sid }),
    file: (sid: string, path: string) => get<Result<{ path: string; content: string }>>('/api/lab/file', { session_id: sid, path }),
    saveFile: (sid: string, path: string, content: string) =>
      post<Result<{ path: string; size: number }>>('/api/lab/file', { session_id: sid, path, content }),
    renameFile: (sid: string, path: string, newPath: string) =>
      post<Result<{ path: string }>>('/api/lab/file/rename', { session_id: sid, path, new_path: newPath }),
    deleteFile: (sid: string, path: string) => post<Result<object>>('/api/lab/file/delete', { session_id: sid, path }),
    run: (body: LabRunRequest) => post<Result<LabStarted>>('/api/lab/run', body),
    runWorkspaceFile: (body: { session_id: string; path: string; stdin?: string; timeout?: number; run_id?: string }) =>
      post<Result<LabStarted>>('/api/files/run', body),
    stdin: (runId: string, text: string) => post<Result<object>>('/api/lab/stdin', { run_id: runId, text }),
    stop: (runId: string) => post<Result<{ already?: boolean }>>('/api/lab/stop', { run_id: runId }),
    state: (runId: string) =>
      get<Result<{ run_id: string; language: string; path: string; exit_code: number | null; done: boolean; output: string; started: number }>>(
        '/api/lab/state', { run_id: runId }),
    pip: (body: { session_id: string; packages: string; action: string; run_id?: string }) =>
      post<Result<{ run_id: string; action: string }>>('/api/lab/pip', body),
    preview: (sid: string, path: string) =>
      post<{ ok: boolean; url: string; mode?: string; browser?: string; error?: string }>('/api/lab/preview', { session_id: sid, path }),
  },
  // Routes whose views come later; the wrapper is here so that every route has one way in.
  schedules: {
    list: () => get<{ schedules: Schedule[] }>('/api/schedules'),
    create: (body: ScheduleInput) => post<Result<{ schedule: Schedule }>>('/api/schedules', body),
    update: (id: string, body: { enabled?: boolean }) => patch<{ ok: true }>(`/api/schedules/${seg(id)}`, body),
    remove: (id: string) => del<{ ok: true }>(`/api/schedules/${seg(id)}`),
    run: (id: string) => post<Result<{ run_id: string }>>(`/api/schedules/${seg(id)}/run`),
  },
  extensions: {
    list: () => get<{ extensions: Extension[] }>('/api/extensions'),
    install: (body: { source: string }) =>
      post<Result<{ name: string; manifest: ExtensionManifest; path: string }>>('/api/extensions/install', body),
    update: (id: string, body: { enabled: boolean }) => patch<{ ok: true }>(`/api/extensions/${seg(id)}`, body),
    remove: (id: string) => del<{ ok: true }>(`/api/extensions/${seg(id)}`),
    discover: () => post<{ ok: true; discovered: string[] }>('/api/extensions/discover'),
  },
  stats: () => get<{ stats: StoreStats; runs: RunRecord[] }>('/api/stats'),
  selftest: () => post<SelfTestReport>('/api/selftest'),
  cloud: {
    state: () => get<JsonObject>('/api/cloud/state'),
    register: (body: JsonObject) => post<JsonObject>('/api/cloud/register', body),
    login: (body: JsonObject) => post<JsonObject>('/api/cloud/login', body),
    legal: () => get<JsonObject>('/api/legal'),
    logout: () => post<JsonObject>('/api/cloud/logout'),
    refresh: () => post<JsonObject>('/api/cloud/refresh'),
    usage: (days = 7) => get<JsonObject>('/api/cloud/usage', { days }),
    calls: (limit = 20, offset = 0) => get<JsonObject>('/api/cloud/calls', { limit, offset }),
    password: (body: JsonObject) => post<JsonObject>('/api/cloud/password', body),
    devices: () => get<JsonObject>('/api/cloud/devices'),
    revokeDevice: (body: JsonObject) => post<JsonObject>('/api/cloud/devices/revoke', body),
    revokeOthers: () => post<JsonObject>('/api/cloud/devices/revoke-others'),
    update: (force = false) => get<JsonObject>('/api/cloud/update', { force }),
    downloadUpdate: () => post<JsonObject>('/api/cloud/update/download'),
    installUpdate: (filename: string) => post<JsonObject>('/api/cloud/update/install', { filename }),
  },
  dialog: {
    pick: (body: JsonObject) => post<JsonObject>('/api/dialog/pick', body),
    save: (body: JsonObject) => post<JsonObject>('/api/dialog/save', body),
  },
  config: {
    export: (query: Query = {}) => get<JsonObject>('/api/config/export', query),
    // The export document as the service wrote it, for saving byte for byte.
    exportText: (includeSecrets: boolean) => getText('/api/config/export', { include_secrets: includeSecrets }),
    import: (body: { payload: Json; accept_secrets?: boolean }) =>
      post<{ ok: true; issues: string[]; secrets: SecretHit[] } | { ok: false; error: string; needs_confirmation?: boolean; secrets?: SecretHit[] }>(
        '/api/config/import', body),
    scan: (body: Json) => post<{ ok: true; secrets: SecretHit[] }>('/api/config/scan', body),
  },
};

export type ConnectionState = 'connecting' | 'open' | 'reconnecting';

// The event stream, read with fetch rather than EventSource: a burst of thousands of small events
// (a fast answer) is then handled chunk by chunk, yielding to the page between chunks, where
// EventSource would dispatch the whole burst in one long task. It reconnects by itself after the
// delay the service's "retry:" line gives. Every connection begins with a "hello" message, so a
// hello after the first tells that the stream was interrupted and what happened meanwhile has to be
// read again.
export class EventStream {
  private hellos = 0;
  private retryMs = 1500;
  private abort: AbortController | null = null;
  private closed = false;

  constructor(
    private readonly onEvent: (event: ServiceEvent) => void,
    private readonly onState: (state: ConnectionState) => void,
    private readonly onReconnect: () => void,
    private readonly path = '/api/events',
  ) {}

  open(): void {
    this.closed = false;
    void this.run();
  }

  close(): void {
    this.closed = true;
    this.abort?.abort();
  }

  private async run(): Promise<void> {
    while (!this.closed) {
      this.onState(this.hellos === 0 ? 'connecting' : 'reconnecting');
      try {
        await this.read();
      } catch {
        /* a dropped or refused connection: try again below */
      }
      if (this.closed) return;
      this.onState('reconnecting');
      await new Promise((r) => setTimeout(r, this.retryMs));
    }
  }

  private async read(): Promise<void> {
    this.abort = new AbortController();
    const res = await fetch(this.path, { headers: { Accept: 'text/event-stream' }, cache: 'no-store', signal: this.abort.signal });
    if (!res.ok || !res.body) throw new Error(`event stream: HTTP ${res.status}`);
    const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
    let buffer = '';
    let data: string[] = [];
    // Chunks already received resolve their reads as microtasks, in the same task: the slice's clock
    // runs across chunks, or a burst of them would be handled in one long task.
    let sliceStart = performance.now();
    for (;;) {
      const asked = performance.now();
      const { value, done } = await reader.read();
      if (done) return;
      // A read that had to wait for the network began a new task, and with it a new slice.
      if (performance.now() - asked > 2) sliceStart = performance.now();
      buffer += value;
      let start = 0;
      let nl: number;
      while ((nl = buffer.indexOf('\n', start)) !== -1) {
        let line = buffer.slice(start, nl);
        start = nl + 1;
        if (line.endsWith('\r')) line = line.slice(0, -1);
        if (line === '') {
          if (data.length) this.dispatch(data.join('\n'));
          data = [];
          // A long burst is handled in slices, so that the page stays responsive.
          if (performance.now() - sliceStart > 6) {
            await new Promise((r) => setTimeout(r, 0));
            sliceStart = performance.now();
          }
        } else if (line.startsWith('data:')) {
          data.push(line.slice(line[5] === ' ' ? 6 : 5));
        } else if (line.startsWith('retry:')) {
          const ms = Number(line.slice(6).trim());
          if (Number.isFinite(ms) && ms >= 0) this.retryMs = ms;
        }
        // Comment lines (": ping") and other fields are ignored.
      }
      buffer = buffer.slice(start);
    }
  }

  private dispatch(text: string): void {
    let event: ServiceEvent;
    try {
      event = JSON.parse(text) as ServiceEvent;
    } catch {
      return;
    }
    if (!event || typeof event.type !== 'string') return;
    if (!event.data || typeof event.data !== 'object') event.data = {};
    if (event.type === 'hello') {
      this.hellos += 1;
      this.onState('open');
      if (this.hellos > 1) this.onReconnect();
      return;
    }
    this.onEvent(event);
  }
}
