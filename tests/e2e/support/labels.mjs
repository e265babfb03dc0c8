// The texts the page must show, written out here on their own so that a slip in the
// page's label table shows up as a difference.
import { serviceHost } from './harness.mjs';

const host = serviceHost;

// Element id → text, for the 20 elements that the language switch relabels.
export const LABELLED = {
  vi: {
    'lbl-brand-sub': `Đầu đọc cáp mỏng nhẹ · ${host}`,
    'title-auth': '1. Đăng nhập tài khoản hoặc Mã lượt lẻ',
    'lbl-tab-account': 'Tài khoản',
    'lbl-tab-guest': 'Mã lượt lẻ (KVT-XXXX-XXXX)',
    'lbl-nick': 'Tài khoản (Nick)',
    'lbl-pass': 'Mật khẩu',
    'lbl-btn-login': 'Đăng nhập',
    'lbl-guest-code': 'Mã lượt lẻ (KVT-XXXX-XXXX)',
    'lbl-btn-guest': 'Kích hoạt mã lượt lẻ',
    'btn-logout': 'Đăng xuất',
    'title-device': '2. Trạng thái Driver & Cáp USB iPhone',
    'lbl-demo-mode': 'Mô phỏng (--demo)',
    'lbl-btn-refresh': 'Quét lại cáp',
    'lbl-driver-row': 'Apple Mobile Device / usbmuxd Driver',
    'lbl-usb-row': 'Thiết bị iPhone cắm cáp USB',
    'lbl-btn-scan-cable': 'Kiểm định toàn diện',
    'lbl-btn-scan-lock': 'Kiểm định toàn diện + Khóa MDM',
    'title-result': `3. Phiếu Kết Quả từ VPS (${host})`,
    'lbl-btn-open-report': 'Mở Phiếu Kết Quả từ VPS',
    'lbl-footer': `Velmora PC Thin Client · 100% phân tích thực hiện trên máy chủ ${host}`,
  },
  en: {
    'lbl-brand-sub': `Lightweight Cable Reader · ${host}`,
    'title-auth': '1. Account Login or Guest Pass',
    'lbl-tab-account': 'Account',
    'lbl-tab-guest': 'Guest Pass (KVT-XXXX-XXXX)',
    'lbl-nick': 'Username (Nick)',
    'lbl-pass': 'Password',
    'lbl-btn-login': 'Sign In',
    'lbl-guest-code': 'Guest Pass Code (KVT-XXXX-XXXX)',
    'lbl-btn-guest': 'Redeem Guest Pass',
    'btn-logout': 'Sign Out',
    'title-device': '2. Apple Driver & iPhone USB Cable Status',
    'lbl-demo-mode': 'Simulation (--demo)',
    'lbl-btn-refresh': 'Rescan USB',
    'lbl-driver-row': 'Apple Mobile Device / usbmuxd Driver',
    'lbl-usb-row': 'USB Connected iPhone',
    'lbl-btn-scan-cable': 'Full Cable Inspection',
    'lbl-btn-scan-lock': 'Full Inspection + MDM Lock Check',
    'title-result': `3. Server Inspection Report (${host})`,
    'lbl-btn-open-report': 'Open VPS Inspection Report',
    'lbl-footer': `Velmora PC Thin Client · 100% forensic analysis runs on ${host} VPS`,
  },
};

export const WORDS = {
  vi: {
    themeDark: 'Tối', themeLight: 'Sáng', badgeUnauth: 'Chưa xác thực', badgeAuthed: 'Đã xác thực',
    driverReady: 'Sẵn sàng', driverMissing: 'Chưa sẵn sàng', noUsb: 'Chưa phát hiện iPhone qua cáp USB.',
    scanningMsg: `Đang đọc thông số cáp Pha 1 và đồng bộ lên VPS ${host}...`,
    devices: (n) => `${n} thiết bị`,
  },
  en: {
    themeDark: 'Dark', themeLight: 'Light', badgeUnauth: 'Unauthenticated', badgeAuthed: 'Authenticated',
    driverReady: 'Ready', driverMissing: 'Not Ready', noUsb: 'No iPhone detected via USB cable.',
    scanningMsg: `Reading Phase 1 cable metrics and syncing with VPS ${host}...`,
    devices: (n) => (n === 0 ? '0 devices' : `${n} device(s)`),
  },
};

export const TITLE = `Velmora PC — Đầu Đọc Cáp iPhone (${host})`;

// The theme colours, as custom properties on the root element.
export const THEMES = {
  light: {
    '--bg': '#F8FAFC', '--surface': '#FFFFFF', '--surface-alt': '#F1F5F9', '--text-1': '#0F172A',
    '--text-2': '#334155', '--text-3': '#475569', '--border': '#E2E8F0', '--primary': '#1D4ED8',
    '--primary-hover': '#1E40AF', '--pass': '#15803D', '--pass-bg': '#DCFCE7', '--warn': '#B45309',
    '--warn-bg': '#FEF3C7', '--danger': '#B91C1C', '--danger-bg': '#FEE2E2', '--info': '#1E40AF',
    '--info-bg': '#DBEAFE', '--shadow': '0 1px 3px rgba(15, 23, 42, 0.08)',
  },
  dark: {
    '--bg': '#0B1120', '--surface': '#111827', '--surface-alt': '#1E293B', '--text-1': '#F8FAFC',
    '--text-2': '#CBD5E1', '--text-3': '#94A3B8', '--border': '#1E293B', '--primary': '#3B82F6',
    '--primary-hover': '#2563EB', '--pass': '#4ADE80', '--pass-bg': 'rgba(21, 128, 61, 0.25)',
    '--warn': '#FBBF24', '--warn-bg': 'rgba(180, 83, 9, 0.25)', '--danger': '#F87171',
    '--danger-bg': 'rgba(185, 28, 28, 0.25)', '--info': '#60A5FA', '--info-bg': 'rgba(30, 64, 175, 0.25)',
    '--shadow': '0 2px 6px rgba(0, 0, 0, 0.4)',
  },
};

export const DEMO_DEVICE = {
  udid: '00008110-001A2B3C4D5E6F70',
  line: 'iPhone 13 Pro Max (Mô phỏng / Demo) (ProductID: 0x12a8)',
};

export const NOT_SIGNED_IN_SCAN =
  'Vui lòng đăng nhập tài khoản hoặc nhập mã lượt lẻ KVT-XXXX-XXXX trước khi kiểm định.';
