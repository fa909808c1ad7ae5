// Model endpoints: add from a preset, edit, test the connection, delete, choose the active one and
// its reasoning tier. Stored keys never come back from the service; the form only says one is set.
import { useState } from 'preact/hooks';
import { api, type ModelInput } from '../api';
import { useStore } from '../hooks';
import { t } from '../i18n';
import { attempt, refreshModels, toast } from '../store';
import type { Model } from '../types';
import { confirmDialog, Field } from './common';

interface Preset {
  id: string;
  name: string;
  model: string;
  base_url: string;
  context_window: number;
  reasoning_efforts: string[];
  supports_vision: boolean;
}

// The service completes these models' address, window and tiers where the form leaves them empty.
const PRESETS: Preset[] = [
  { id: 'custom', name: '', model: '', base_url: '', context_window: 128000, reasoning_efforts: [], supports_vision: false },
  { id: 'deepseek-v4.1-flash', name: 'DeepSeek V4.1 Flash', model: 'deepseek-v4.1-flash', base_url: '', context_window: 1048576, reasoning_efforts: ['high', 'max'], supports_vision: true },
  { id: 'qwen3.6-flash', name: 'Qwen3.6 Flash', model: 'qwen3.6-flash', base_url: '', context_window: 1000000, reasoning_efforts: ['low', 'medium', 'high'], supports_vision: true },
];

interface FormState {
  id: string;
  name: string;
  model: string;
  base_url: string;
  api_key: string;
  context_window: string;
  priority: string;
  supports_vision: boolean;
  reasoning_efforts: string[];
  reasoning_effort: string;
  is_default: boolean;
  keySet: boolean;
}

function formOf(m?: Model): FormState {
  return {
    id: m?.id ?? '', name: m?.name ?? '', model: m?.model ?? '', base_url: m?.base_url ?? '', api_key: '',
    context_window: m ? String(m.context_window || '') : '128000', priority: String(m?.priority ?? 0),
    supports_vision: m?.supports_vision ?? false, reasoning_efforts: m?.reasoning_efforts ?? [],
    reasoning_effort: m?.reasoning_effort ?? '', is_default: false, keySet: Boolean(m?.api_key_set),
  };
}

function inputOf(f: FormState): ModelInput {
  const body: ModelInput = {
    name: f.name.trim(), model: f.model.trim(), base_url: f.base_url.trim(), context_window: f.context_window.trim(),
    priority: Number(f.priority) || 0, supports_vision: f.supports_vision, reasoning_efforts: f.reasoning_efforts,
    reasoning_effort: f.reasoning_effort, is_default: f.is_default,
  };
  if (f.id) body.id = f.id;
  if (f.api_key) body.api_key = f.api_key;
  return body;
}

function ModelForm({ initial, onDone }: { initial?: Model; onDone: () => void }) {
  const tiers = useStore((s) => s.reasoningTiers);
  const [f, setF] = useState<FormState>(formOf(initial));
  const [preset, setPreset] = useState('custom');
  const [busy, setBusy] = useState(false);
  const [test, setTest] = useState<{ ok: boolean; text: string } | null>(null);
  const set = (part: Partial<FormState>) => setF((x) => ({ ...x, ...part }));

  const choosePreset = (id: string) => {
    setPreset(id);
    const p = PRESETS.find((x) => x.id === id);
    if (!p) return;
    set({ name: p.name, model: p.model, base_url: p.base_url, context_window: String(p.context_window),
      reasoning_efforts: p.reasoning_efforts, reasoning_effort: p.reasoning_efforts[0] ?? '', supports_vision: p.supports_vision });
  };

  const toggleTier = (id: string, on: boolean) => {
    const next = on ? tiers.map((x) => x.id).filter((x) => x === id || f.reasoning_efforts.includes(x)) : f.reasoning_efforts.filter((x) => x !== id);
    set({ reasoning_efforts: next, reasoning_effort: next.includes(f.reasoning_effort) ? f.reasoning_effort : next[0] ?? '' });
  };

  const save = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    const r = await attempt(() => api.saveModel(inputOf(f)));
    setBusy(false);
    if (r && r.ok) {
      toast('info', t('saved'), r.model.name);
      await attempt(refreshModels);
      onDone();
    }
  };

  const runTest = async () => {
    setBusy(true);
    setTest(null);
    try {
      const r = await api.testModel(inputOf(f));
      setTest(r.ok ? { ok: true, text: `${t('testOk')}${r.reply}` } : { ok: false, text: r.error });
    } catch (err) {
      setTest({ ok: false, text: err instanceof Error ? err.message : String(err) });
    }
    setBusy(false);
  };

  return (
    <form class="card model-form" onSubmit={save} data-test="model-form">
      <h2>{initial ? t('editModel') : t('addModel')}</h2>
      {!initial ? (
        <Field label={t('preset')}>
          <select value={preset} onChange={(e) => choosePreset(e.currentTarget.value)} name="preset">
            {PRESETS.map((p) => <option key={p.id} value={p.id}>{p.name || t('presetCustom')}</option>)}
          </select>
        </Field>
      ) : null}
      <div class="grid2">
        <Field label={t('modelName')}><input name="name" value={f.name} onInput={(e) => set({ name: e.currentTarget.value })} /></Field>
        <Field label={t('modelId')}><input name="model" value={f.model} onInput={(e) => set({ model: e.currentTarget.value })} required /></Field>
        <Field label={t('baseUrl')}><input name="base_url" value={f.base_url} placeholder="http://127.0.0.1:8000/v1" onInput={(e) => set({ base_url: e.currentTarget.value })} /></Field>
        <Field label={t('apiKey')}>
          <input name="api_key" type="password" autocomplete="off" value={f.api_key}
            placeholder={f.keySet ? t('apiKeyKept') : t('apiKeyNone')} onInput={(e) => set({ api_key: e.currentTarget.value })} />
        </Field>
        <Field label={t('contextWindow')}><input name="context_window" inputMode="numeric" value={f.context_window} onInput={(e) => set({ context_window: e.currentTarget.value })} /></Field>
        <Field label={t('priority')}><input name="priority" type="number" value={f.priority} onInput={(e) => set({ priority: e.currentTarget.value })} /></Field>
      </div>
      <fieldset class="tiers">
        <legend>{t('efforts')}</legend>
        {tiers.map((x) => (
          <label key={x.id} class="inline check">
            <input type="checkbox" checked={f.reasoning_efforts.includes(x.id)} onChange={(e) => toggleTier(x.id, e.currentTarget.checked)} />
            <span>{x.name}</span>
          </label>
        ))}
        {f.reasoning_efforts.length ? (
          <label class="inline">
            <span class="muted small">{t('effort')}</span>
            <select value={f.reasoning_effort} onChange={(e) => set({ reasoning_effort: e.currentTarget.value })}>
              {f.reasoning_efforts.map((id) => <option key={id} value={id}>{tiers.find((x) => x.id === id)?.name ?? id}</option>)}
            </select>
          </label>
        ) : null}
      </fieldset>
      <label class="inline check"><input type="checkbox" checked={f.supports_vision} onChange={(e) => set({ supports_vision: e.currentTarget.checked })} /><span>{t('vision')}</span></label>
      <label class="inline check"><input type="checkbox" checked={f.is_default} onChange={(e) => set({ is_default: e.currentTarget.checked })} /><span>{t('setDefault')}</span></label>
      {test ? <p class={`test-result ${test.ok ? 'ok' : 'err'}`} role="status" data-test="test-result">{test.text}</p> : null}
      <div class="row end">
        <button type="button" onClick={onDone}>{t('cancel')}</button>
        <button type="button" disabled={busy} onClick={() => void runTest()} data-test="test">{busy && !test ? t('testing') : t('testConnection')}</button>
        <button type="submit" class="primary" disabled={busy} data-test="save-model">{t('save')}</button>
      </div>
    </form>
  );
}

function ModelRow({ m, active, onEdit }: { m: Model; active: boolean; onEdit: () => void }) {
  const tiers = useStore((s) => s.reasoningTiers);
  const [test, setTest] = useState<{ ok: boolean; text: string } | null>(null);
  const runTest = async () => {
    setTest({ ok: true, text: t('testing') });
    try {
      const r = await api.testModel({ id: m.id });
      setTest(r.ok ? { ok: true, text: `${t('testOk')}${r.reply}` } : { ok: false, text: r.error });
    } catch (err) {
      setTest({ ok: false, text: err instanceof Error ? err.message : String(err) });
    }
  };
  const setEffort = async (effort: string) => {
    if (await attempt(() => api.setEffort(m.id, effort))) await attempt(refreshModels);
  };
  return (
    <li class={`card model ${active ? 'active' : ''}`} data-model={m.id}>
      <div class="model-head">
        <strong>{m.name}</strong>
        {active ? <span class="badge ok">{t('active')}</span> : null}
        {m.official ? <span class="badge">{t('official')}</span> : null}
        <span class="muted small">{m.model}</span>
      </div>
      <div class="muted small">
        {m.base_url ? <span>{m.base_url} · </span> : null}
        <span>{m.api_key_set ? t('keySet') : t('apiKeyNone')}</span>
        <span> · {m.context_window} tokens</span>
        {m.supports_vision ? <span> · {t('vision')}</span> : null}
      </div>
      {m.reasoning_efforts.length ? (
        <label class="inline">
          <span class="muted small">{t('effort')}</span>
          <select value={m.reasoning_effort} onChange={(e) => void setEffort(e.currentTarget.value)}>
            <option value="">{t('effortDefault')}</option>
            {m.reasoning_efforts.map((id) => <option key={id} value={id}>{tiers.find((x) => x.id === id)?.name ?? id}</option>)}
          </select>
        </label>
      ) : null}
      {test ? <p class={`test-result ${test.ok ? 'ok' : 'err'}`} role="status">{test.text}</p> : null}
      <div class="row end">
        {!active ? <button type="button" onClick={async () => { if (await attempt(() => api.activateModel(m.id))) await attempt(refreshModels); }}>{t('activate')}</button> : null}
        {!m.official ? (
          <>
            <button type="button" onClick={() => void runTest()}>{t('testConnection')}</button>
            <button type="button" onClick={onEdit}>{t('editModel')}</button>
            <button type="button" class="danger" onClick={async () => {
              if (!(await confirmDialog(t('confirmDeleteModel', { name: m.name })))) return;
              if (await attempt(() => api.deleteModel(m.id))) await attempt(refreshModels);
            }}>{t('delete')}</button>
          </>
        ) : null}
      </div>
    </li>
  );
}

export function ModelsView() {
  const models = useStore((s) => s.models);
  const activeId = useStore((s) => s.settings.active_model);
  const [editing, setEditing] = useState<Model | 'new' | null>(null);
  const effective = activeId && models.some((m) => m.id === activeId) ? activeId : models[0]?.id;
  return (
    <div class="page">
      <header class="view-head">
        <h1>{t('models')}</h1>
        <button type="button" class="primary" onClick={() => setEditing('new')} data-test="add-model">{t('addModel')}</button>
      </header>
      {editing ? <ModelForm key={editing === 'new' ? 'new' : editing.id} initial={editing === 'new' ? undefined : editing} onDone={() => setEditing(null)} /> : null}
      {!models.length ? <p class="muted">{t('noModels')}</p> : null}
      <ul class="cards">
        {models.map((m) => <ModelRow key={m.id} m={m} active={m.id === effective} onEdit={() => setEditing(m)} />)}
      </ul>
    </div>
  );
}
