// Labels of the account and updates views, in Chinese and English like the rest (see i18n.ts); kept
// here so that these views add nothing to the shared table.
import { isEnglish } from '../i18n';

const LABELS = {
  signIn: ['登录', 'Sign in'],
  register: ['注册', 'Register'],
  signOut: ['退出登录', 'Sign out'],
  email: ['邮箱', 'Email'],
  password: ['密码', 'Password'],
  nickname: ['昵称（可选）', 'Nickname (optional)'],
  agree: ['我已阅读并同意服务条款与隐私政策', 'I have read and agree to the terms and the privacy policy'],
  signedInAs: ['已登录：', 'Signed in as '],
  signedOut: ['未登录。登录后可使用官方模型与联网搜索。', 'Not signed in. Sign in to use the official models and web search.'],
  cloudAddress: ['服务地址', 'Service address'],
  refreshAccount: ['刷新账号', 'Refresh account'],
  refreshed: ['账号信息已刷新', 'Account refreshed'],
  quota: ['今日额度', 'Today’s quota'],
  dailyQuota: ['每日额度', 'Daily quota'],
  remaining: ['剩余', 'Remaining'],
  usedToday: ['今日已用 tokens', 'Tokens used today'],
  callsToday: ['今日调用', 'Calls today'],
  cachedToday: ['今日缓存 tokens', 'Cached tokens today'],
  changePassword: ['修改密码', 'Change password'],
  oldPassword: ['原密码', 'Current password'],
  newPassword: ['新密码', 'New password'],
  passwordChanged: ['密码已修改，其他设备已退出登录', 'Password changed; other devices were signed out'],
  devices: ['登录设备', 'Devices'],
  loadDevices: ['查看设备', 'Show devices'],
  revoke: ['退出此设备', 'Sign out this device'],
  revokeOthers: ['退出其他所有设备', 'Sign out all other devices'],
  thisDevice: ['本机', 'This device'],
  confirmRevokeOthers: ['退出除本机以外的所有设备？', 'Sign out every device except this one?'],
  usage: ['用量', 'Usage'],
  calls: ['调用记录', 'Calls'],
  days: ['天数', 'Days'],
  show: ['查看', 'Show'],
  previous: ['上一页', 'Previous'],
  next: ['下一页', 'Next'],
  legal: ['服务条款与隐私政策', 'Terms and privacy policy'],
  showLegal: ['查看服务条款与隐私政策', 'Read the terms and privacy policy'],
  nothing: ['没有数据。', 'Nothing to show.'],
  updates: ['程序更新', 'Program updates'],
  currentVersion: ['当前版本', 'Current version'],
  checkUpdate: ['检查更新', 'Check for updates'],
  checking: ['正在检查…', 'Checking…'],
  upToDate: ['已是最新版本', 'This is the latest version'],
  newVersion: ['发现新版本 {v}', 'Version {v} is available'],
  mandatory: ['必须更新', 'Mandatory'],
  checkFailed: ['检查更新失败：', 'The update check failed: '],
  checkedAt: ['检查时间', 'Checked at'],
  download: ['下载安装包', 'Download the installer'],
  downloading: ['正在下载…', 'Downloading…'],
  downloaded: ['安装包已下载并校验：', 'Installer downloaded and verified: '],
  install: ['安装更新', 'Install the update'],
} as const satisfies Record<string, readonly [string, string]>;

export type AccountLabel = keyof typeof LABELS;

export function l(key: AccountLabel, vars?: Record<string, string | number>): string {
  let s: string = LABELS[key][isEnglish() ? 1 : 0];
  if (vars) for (const [k, v] of Object.entries(vars)) s = s.split(`{${k}}`).join(String(v));
  return s;
}
