// Records as the service sends them. Keys and shapes follow the service's JSON answers; fields the
// front end does not read are left out or typed loosely.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type JsonObject = { [key: string]: Json };

export interface Project {
  id: string;
  name: string;
  root: string;
  created_at: number;
  updated_at: number;
  pinned: number | boolean;
}

export interface Session {
  id: string;
  project_id: string;
  title: string;
  mode: string;
  model_id: string;
  summary?: string;
  created_at: number;
  updated_at: number;
  pinned: number | boolean;
  compressed_upto?: number;
  last_prompt_tokens?: number;
}

export interface Artifact {
  path: string;
  name: string;
  action: string;
  kind: string;
  size: number;
  mtime: number;
}

export interface ImageAttachment {
  name: string;
  data: string;
}

export interface MessageMeta {
  kind?: string;
  images?: ImageAttachment[];
  model?: string;
  run_id?: string;
  reasoning?: string;
  artifacts?: Artifact[];
  elapsed?: number;
  offline?: boolean;
  multi_agent?: boolean;
  error?: string;
  [key: string]: Json | undefined | ImageAttachment[] | Artifact[];
}

export interface Message {
  id: number | string;
  role: string;
  content: string;
  meta: MessageMeta;
  created_at: number;
}

export interface Model {
  id: string;
  name: string;
  base_url: string;
  api_key: string;
  model: string;
  priority: number;
  is_default: boolean;
  updated_at: number;
  context_window: number;
  reasoning_effort: string;
  reasoning_efforts: string[];
  supports_vision: boolean;
  official?: boolean;
  api_key_set?: boolean;
}

export interface Settings {
  theme: string;
  permission_level: string;
  allow_outside_workspace: boolean;
  auto_memory: boolean;
  context_char_limit: number;
  compression_threshold: number;
  auto_approve: string[];
  active_model: string;
  multi_agent_default: boolean;
  notifications: boolean;
  language: string;
  ai_name: string;
  user_address: string;
  ai_persona: string;
  long_term_memory: string;
  long_term_rules: string;
  [key: string]: Json;
}

export interface Choice {
  id: string;
  name: string;
  desc?: string;
}

export interface Bootstrap {
  app: { name: string; tagline: string; version: string };
  settings: Settings;
  projects: Project[];
  sessions: Session[];
  models: Model[];
  extensions: JsonObject[];
  stats: JsonObject;
  paths: { [key: string]: string };
  active_project: string;
  modes: Choice[];
  permission_levels: Choice[];
  reasoning_tiers: Choice[];
}

export interface DiffRow {
  type: 'hunk' | 'add' | 'del' | 'ctx';
  text: string;
  old: string;
  new: string;
}

export interface Approval {
  id: string;
  created_at?: number;
  kind: string;
  title: string;
  detail: string;
  dangerous: boolean;
  run_id: string;
  session_id?: string;
  project_id?: string;
  path?: string;
  diff?: string;
  diff_rows?: DiffRow[];
  diffs?: { path: string; diff: string; diff_rows: DiffRow[]; count: number }[];
  command?: string;
  risk?: string;
  language?: string;
  code?: string;
  packages?: string;
  action?: string;
  query?: string;
  url?: string;
}

export interface Ask {
  id: string;
  created_at?: number;
  question: string;
  options: string[];
  context: string;
  run_id?: string;
  session_id?: string;
  project_id?: string;
}

export interface PlanRecord {
  goal?: string;
  steps?: { title?: string; detail?: string; status?: string }[];
  agents?: { name?: string; role?: string; task?: string; depends_on?: string[] }[];
  offline?: boolean;
  model?: string;
  error?: string;
  [key: string]: Json | undefined;
}

export interface ContextMeter {
  ok: boolean;
  used_tokens: number;
  estimate_tokens: number;
  exact: boolean;
  window: number;
  ratio: number;
  compressed_upto: number;
  summary_chars: number;
  supports_vision: boolean;
  model_id: string;
  model_name: string;
  error?: string;
}

export interface RunRecord {
  id: string;
  session_id: string;
  project_id: string;
  mode: string;
  prompt: string;
  status: string;
  created_at: number;
  updated_at?: number;
  plan_json?: JsonObject;
  agents_json?: Json[];
}

export interface TreeEntry {
  name: string;
  type: 'dir' | 'file';
  path: string;
  size: number;
  depth?: number;
  children?: TreeEntry[];
}

export interface Memory {
  id: string;
  project_id: string;
  scope: string;
  content: string;
  tags: string;
  created_at: number;
}

export interface AuditEntry {
  id: number;
  ts: number;
  action: string;
  target: string;
  detail: string;
  status: string;
  session_id: string;
  project_id: string;
  actor: string;
}

export interface Note {
  id: string;
  title: string;
  content: string;
  project_id: string;
  session_id: string;
  audio_path: string;
  created_at: number;
  updated_at: number;
}

// The envelope of every event on the stream.
export interface ServiceEvent {
  type: string;
  data: JsonObject;
  ts?: number;
}

export interface Failure {
  ok: false;
  error: string;
}

// Extensions, schedules, statistics, configuration export and the self-test.

export interface ExtensionSkill {
  name?: string;
  description?: string;
  file?: string;
  content?: string;
}

export interface ExtensionTool {
  name?: string;
  description?: string;
  command?: string;
  parameters?: JsonObject;
  sensitive?: boolean;
}

export interface ExtensionManifest {
  name?: string;
  version?: string;
  description?: string;
  author?: string;
  skills?: ExtensionSkill[];
  tools?: ExtensionTool[];
  [key: string]: Json | undefined | ExtensionSkill[] | ExtensionTool[];
}

export interface Extension {
  id: string;
  name: string;
  version: string;
  description: string;
  path: string;
  manifest_json: string;
  manifest: ExtensionManifest;
  enabled: number | boolean;
  installed_at: number;
}

export interface Schedule {
  id: string;
  name: string;
  prompt: string;
  project_id: string;
  interval_minutes: number;
  daily_at: string;
  enabled: number | boolean;
  last_run: number;
  next_run: number;
  last_status: string;
  created_at: number;
}

export interface StoreStats {
  sessions: number;
  messages: number;
  memories: number;
  audit: number;
  models: number;
  extensions: number;
  [key: string]: Json;
}

export interface SecretHit {
  type: string;
  match: string;
  position: number;
}

export interface SelfTestCheck {
  name: string;
  status: 'pass' | 'fail';
  evidence: string;
  ms: number;
}

export interface SelfTestReport {
  ok: boolean;
  checks: SelfTestCheck[];
  passed: number;
  total: number;
  ts: number;
}

// The code lab.
export interface LabRuntime {
  available: boolean;
  path: string;
  bundled: boolean;
  version: string;
}

export interface LabEnv {
  ok: boolean;
  python: LabRuntime;
  javascript: LabRuntime;
  powershell: LabRuntime;
  languages: { id: string; name: string }[];
}

export interface LabFile {
  path: string;
  name: string;
  dir: boolean;
  size?: number;
  language?: string;
  mtime?: number;
}
