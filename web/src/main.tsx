import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import '@xterm/xterm/css/xterm.css';
import './theme/theme.css';
import { pageToken } from './bridge';
import { AppShell } from './shell/AppShell';
import { applyPlatform } from './theme/theme';

// The window token leaves the address before anything can show it.
pageToken();
applyPlatform(navigator.platform ?? '');

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <AppShell />
  </StrictMode>,
);
