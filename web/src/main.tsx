import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './theme/theme.css';
import { ShellView } from './shell/ShellView';
import { applyPlatform } from './theme/theme';

applyPlatform(navigator.platform ?? '');

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <ShellView />
  </StrictMode>,
);
