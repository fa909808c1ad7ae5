// The page: navigation on the left, the chosen view, pending approvals and questions, toasts, and a
// banner while the event stream is away.
import { useEffect } from 'preact/hooks';
import { useStore } from '../hooks';
import { setLanguage, t } from '../i18n';
import { setCopyLabel } from '../markdown/lazy';
import { dismissToast } from '../store';
import { AccountView } from './Account';
import { ApprovalDock } from './Approvals';
import { ChatView } from './Chat';
import { ConfirmHost } from './common';
import { AutomationView } from './Extensions';
import { MaintenanceView } from './Export';
import { FilesView } from './Files';
import { LabView } from './Lab';
import { ModelsView } from './Models';
import { NotesView } from './Notes';
import { AuditView, MemoriesView } from './Records';
import { SettingsView } from './Settings';
import { LATER_VIEWS, Sidebar } from './Sidebar';

function LaterView({ view }: { view: string }) {
  const routes = useStore((s) => s.routes);
  const entry = LATER_VIEWS.find((v) => v.view === view);
  if (!entry) return null;
  const prefix = entry.routes.map((r) => r.split('/').slice(0, 3).join('/'));
  const offered = routes.filter((r) => prefix.some((p) => r.startsWith(p)));
  return (
    <div class="page">
      <header class="view-head"><h1>{t(entry.label)}</h1></header>
      <p class="muted">{t('laterView')}</p>
      <ul class="route-list">{offered.map((r) => <li key={r}><code>{r}</code></li>)}</ul>
    </div>
  );
}

function Banner() {
  const connection = useStore((s) => s.connection);
  const bootError = useStore((s) => s.bootError);
  const ready = useStore((s) => s.ready);
  if (connection === 'reconnecting') return <div class="banner warn" role="status" data-test="reconnecting">{t('reconnecting')}</div>;
  if (!ready && bootError) return <div class="banner err" role="alert">{t('serviceDown')}{bootError}</div>;
  if (!ready) return <div class="banner" role="status">{t('connecting')}</div>;
  return null;
}

function Toasts() {
  const toasts = useStore((s) => s.toasts);
  return (
    <div class="toasts" aria-live="polite">
      {toasts.map((x) => (
        <div key={x.id} class={`toast ${x.level}`} role={x.level === 'error' ? 'alert' : 'status'}>
          <div class="toast-body"><strong>{x.title}</strong>{x.message ? <div class="small">{x.message}</div> : null}</div>
          <button type="button" class="icon" aria-label={t('close')} onClick={() => dismissToast(x.id)}>✕</button>
        </div>
      ))}
    </div>
  );
}

export function App() {
  const view = useStore((s) => s.view);
  const theme = useStore((s) => s.settings.theme);
  const language = useStore((s) => s.settings.language);
  setLanguage(language);
  setCopyLabel(t('copy'));
  useEffect(() => {
    document.documentElement.dataset.theme = theme === 'dark' ? 'dark' : 'light';
    document.documentElement.lang = /^en/i.test(language) ? 'en' : 'zh-CN';
  }, [theme, language]);
  let main;
  switch (view) {
    case 'chat': main = <ChatView />; break;
    case 'files': main = <FilesView />; break;
    case 'lab': main = <LabView />; break;
    case 'notes': main = <NotesView />; break;
    case 'memories': main = <MemoriesView />; break;
    case 'audit': main = <AuditView />; break;
    case 'models': main = <ModelsView />; break;
    case 'settings': main = <SettingsView />; break;
    case 'automation': main = <AutomationView />; break;
    case 'maintenance': main = <MaintenanceView />; break;
    case 'account': main = <AccountView />; break;
    default: main = <LaterView view={view} />;
  }
  return (
    <div class="app" data-view={view}>
      <Sidebar />
      <main class="main">
        <Banner />
        <div class="view">{main}</div>
        <ApprovalDock />
      </main>
      <Toasts />
      <ConfirmHost />
    </div>
  );
}
