// Quick notes with an optional voice recording, and minutes made from a note by a model (or the
// service's local template when no model answers).
import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../api';
import { useStore } from '../hooks';
import { t } from '../i18n';
import { attempt, toast } from '../store';
import type { Note } from '../types';
import { confirmDialog, formatTime, Markdown } from './common';

const baseName = (p: string) => p.split(/[\\/]/).pop() ?? '';

function blobToDataUrl(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result));
    r.onerror = () => reject(r.error);
    r.readAsDataURL(blob);
  });
}

function Recorder({ sid, onSaved }: { sid: string; onSaved: (path: string) => void }) {
  const [rec, setRec] = useState<MediaRecorder | null>(null);
  const chunks = useRef<Blob[]>([]);
  const start = async () => {
    try {
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      const r = new MediaRecorder(stream);
      chunks.current = [];
      r.ondataavailable = (e) => chunks.current.push(e.data);
      r.onstop = async () => {
        stream.getTracks().forEach((tr) => tr.stop());
        const type = r.mimeType || 'audio/webm';
        const suffix = type.includes('ogg') ? '.ogg' : '.webm';
        const data = await blobToDataUrl(new Blob(chunks.current, { type }));
        const saved = await attempt(() => api.saveRecording(data, suffix, sid));
        if (saved && saved.ok) {
          toast('info', saved.notice);
          onSaved(saved.path);
        }
      };
      r.start();
      setRec(r);
    } catch (e) {
      toast('error', e instanceof Error ? e.message : String(e));
    }
  };
  const stop = () => {
    rec?.stop();
    setRec(null);
  };
  return rec ? (
    <button type="button" class="danger" onClick={stop}>⏹ {t('stopRecording')}</button>
  ) : (
    <button type="button" onClick={() => void start()}>● {t('record')}</button>
  );
}

export function NotesView() {
  const projectId = useStore((s) => s.projectId);
  const sid = useStore((s) => s.sessionId);
  const [notes, setNotes] = useState<Note[]>([]);
  const [edit, setEdit] = useState<Partial<Note> | null>(null);
  const [minutes, setMinutes] = useState<{ text: string; model?: string; degraded?: boolean } | null>(null);
  const [busy, setBusy] = useState(false);

  const load = async () => {
    const r = await attempt(() => api.notes(projectId));
    if (r) setNotes(r.notes);
  };
  useEffect(() => void load(), [projectId]);

  const save = async (note = edit) => {
    if (!note) return null;
    const r = await attempt(() => api.saveNote({ ...note, project_id: projectId, session_id: note.session_id || sid }));
    if (!r) return null;
    setEdit(r.note);
    await load();
    return r.note;
  };
  const makeMinutes = async () => {
    const note = await save();
    if (!note) return;
    setBusy(true);
    const r = await attempt(() => api.minutes(note.id));
    setBusy(false);
    if (r && r.ok) setMinutes({ text: r.minutes, model: r.model, degraded: r.degraded });
  };

  return (
    <div class="split-page">
      <div class="list-side">
        <header class="row"><h1>{t('notes')}</h1><span class="spacer" />
          <button type="button" class="primary" onClick={() => { setEdit({ title: '', content: '' }); setMinutes(null); }}>{t('newNote')}</button></header>
        {!notes.length ? <p class="muted">{t('noNotes')}</p> : null}
        <ul class="list">
          {notes.map((n) => (
            <li key={n.id} class={`item ${edit?.id === n.id ? 'active' : ''}`}>
              <button type="button" class="item-main" onClick={() => { setEdit(n); setMinutes(null); }}>
                <span class="item-title">{n.title}</span><span class="muted small">{formatTime(n.updated_at)}</span>
              </button>
              <span class="item-actions">
                <button type="button" class="icon" aria-label={t('delete')} title={t('delete')} onClick={async () => {
                  if (!(await confirmDialog(t('confirmDeleteNote', { name: n.title })))) return;
                  if (await attempt(() => api.deleteNote(n.id))) { if (edit?.id === n.id) setEdit(null); await load(); }
                }}>✕</button>
              </span>
            </li>
          ))}
        </ul>
      </div>
      <div class="main-side">
        {edit ? (
          <form class="card note-edit" onSubmit={(e) => { e.preventDefault(); void save(); }}>
            <input value={edit.title ?? ''} placeholder={t('noteTitle')} aria-label={t('noteTitle')} onInput={(e) => setEdit({ ...edit, title: e.currentTarget.value })} />
            <textarea rows={12} value={edit.content ?? ''} placeholder={t('noteContent')} aria-label={t('noteContent')} onInput={(e) => setEdit({ ...edit, content: e.currentTarget.value })} />
            {edit.audio_path ? <audio controls src={api.audioUrl(baseName(edit.audio_path))} /> : null}
            <div class="row end">
              <Recorder sid={sid} onSaved={(path) => void save({ ...edit, audio_path: path })} />
              <button type="button" disabled={busy} onClick={() => void makeMinutes()}>{busy ? t('running') : t('makeMinutes')}</button>
              <button type="submit" class="primary">{t('save')}</button>
            </div>
          </form>
        ) : null}
        {minutes ? (
          <section class="card">
            <h2>{t('minutes')} {minutes.model ? <span class="muted small">{minutes.model}</span> : null}</h2>
            {minutes.degraded ? <p class="notice warn">{t('degraded')}</p> : null}
            <Markdown text={minutes.text} />
          </section>
        ) : null}
      </div>
    </div>
  );
}
