import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import '@xterm/xterm/css/xterm.css';
import './theme/theme.css';
import { AppShell } from './shell/AppShell';
import { applyPlatform } from './theme/theme';

applyPlatform(navigator.platform ?? '');

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <AppShell />
  </StrictMode>,
);
