// Every key of the settings record, each with the values it allows; one save writes the changes.
import { useEffect, useState } from 'preact/hooks';
import { useStore } from '../hooks';
import { t, type LabelKey } from '../i18n';
import { saveSettings, toast } from '../store';
import type { Settings } from '../types';
import { Field } from './common';

const GATE_KINDS: [string, LabelKey][] = [['write', 'kindWrite'], ['delete', 'kindDelete'], ['network', 'kindNetwork'], ['exec', 'kindExec']];

export function SettingsView() {
  const settings = useStore((s) => s.settings);
  const levels = useStore((s) => s.permissionLevels);
  const models = useStore((s) => s.models);
  const [draft, setDraft] = useState<Settings>(settings);
  useEffect(() => setDraft(settings), [settings]);
  const set = (part: Partial<Settings>) => setDraft((d) => ({ ...d, ...part }) as Settings);
  const changed = (Object.keys(draft) as (keyof Settings)[]).filter((k) => JSON.stringify(draft[k]) !== JSON.stringify(settings[k]));
  const save = async (e: Event) => {
    e.preventDefault();
    const patch: Partial<Settings> = {};
    for (const k of changed) (patch as Record<string, unknown>)[k as string] = draft[k];
    if (await saveSettings(patch)) toast('info', t('settingsSaved'));
  };
  const autoApprove = Array.isArray(draft.auto_approve) ? draft.auto_approve : [];
  const check = (key: keyof Settings, label: LabelKey) => (
    <label class="inline check"><input type="checkbox" name={key as string} checked={Boolean(draft[key])} onChange={(e) => set({ [key]: e.currentTarget.checked } as Partial<Settings>)} /><span>{t(label)}</span></label>
  );
  return (
    <form class="page settings" onSubmit={save}>
      <header class="view-head">
        <h1>{t('settings')}</h1>
        <button type="submit" class="primary" disabled={!changed.length} data-test="save-settings">{t('save')}</button>
      </header>
      <section class="card">
        <h2>{t('general')}</h2>
        <div class="grid2">
          <Field label={t('language')}>
            <select name="language" value={draft.language} onChange={(e) => set({ language: e.currentTarget.value })}>
              <option value="zh-CN">中文</option>
              <option value="en">English</option>
            </select>
          </Field>
          <Field label={t('theme')}>
            <select name="theme" value={draft.theme} onChange={(e) => set({ theme: e.currentTarget.value })}>
              <option value="light">{t('themeLight')}</option>
              <option value="dark">{t('themeDark')}</option>
            </select>
          </Field>
          <Field label={t('activeModel')}>
            <select name="active_model" value={draft.active_model} onChange={(e) => set({ active_model: e.currentTarget.value })}>
              <option value="">{t('firstByPriority')}</option>
              {models.map((m) => <option key={m.id} value={m.id}>{m.name}</option>)}
            </select>
          </Field>
          <Field label={t('contextCharLimit')}>
            <input name="context_char_limit" type="number" min={20000} step={1000} value={draft.context_char_limit}
              onInput={(e) => set({ context_char_limit: Number(e.currentTarget.value) })} />
          </Field>
          <Field label={t('compressionThreshold')}>
            <input name="compression_threshold" type="number" min={0.3} max={0.95} step={0.01} value={draft.compression_threshold}
              onInput={(e) => set({ compression_threshold: Number(e.currentTarget.value) })} />
          </Field>
        </div>
        {check('notifications', 'notificationsSetting')}
        {check('multi_agent_default', 'multiAgentDefault')}
        {check('auto_memory', 'autoMemory')}
      </section>
      <section class="card">
        <h2>{t('safety')}</h2>
        <Field label={t('permissionLevel')}>
          <select name="permission_level" value={draft.permission_level} onChange={(e) => set({ permission_level: e.currentTarget.value })}>
            {levels.map((l) => <option key={l.id} value={l.id}>{l.name} — {l.desc}</option>)}
          </select>
        </Field>
        {check('allow_outside_workspace', 'allowOutside')}
        <fieldset>
          <legend>{t('autoApprove')}</legend>
          {GATE_KINDS.map(([kind, label]) => (
            <label key={kind} class="inline check">
              <input type="checkbox" checked={autoApprove.includes(kind)}
                onChange={(e) => set({ auto_approve: e.currentTarget.checked ? [...autoApprove, kind].sort() : autoApprove.filter((k) => k !== kind) })} />
              <span>{t(label)}</span>
            </label>
          ))}
        </fieldset>
      </section>
      <section class="card">
        <h2>{t('assistant')}</h2>
        <div class="grid2">
          <Field label={t('aiName')}><input name="ai_name" value={draft.ai_name} onInput={(e) => set({ ai_name: e.currentTarget.value })} /></Field>
          <Field label={t('userAddress')}><input name="user_address" value={draft.user_address} onInput={(e) => set({ user_address: e.currentTarget.value })} /></Field>
        </div>
        <Field label={t('aiPersona')}><textarea name="ai_persona" rows={3} value={draft.ai_persona} onInput={(e) => set({ ai_persona: e.currentTarget.value })} /></Field>
        <Field label={t('longTermMemory')}><textarea name="long_term_memory" rows={3} value={draft.long_term_memory} onInput={(e) => set({ long_term_memory: e.currentTarget.value })} /></Field>
        <Field label={t('longTermRules')}><textarea name="long_term_rules" rows={3} value={draft.long_term_rules} onInput={(e) => set({ long_term_rules: e.currentTarget.value })} /></Field>
      </section>
    </form>
  );
}
