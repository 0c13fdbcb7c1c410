// The preview window's bar: its theme follows the system alone.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './theme/theme.css';
import { pageToken } from './bridge';
import { PreviewBar } from './components/PreviewBar';

// The window token leaves the address before anything can show it.
pageToken();
createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <PreviewBar />
  </StrictMode>,
);
