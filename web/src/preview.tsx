// The preview window's bar: its theme follows the system alone.
import { StrictMode, useCallback, useEffect, useState } from 'react';
import { createRoot } from 'react-dom/client';
import './theme/theme.css';
import { invoke, listen, pageToken } from './bridge';
import { errorText } from './api/errors';
import type { PreviewState } from './api/types';
import { useTheme } from './theme/useTheme';

function PreviewBar() {
  useTheme(null);
  const [state, setState] = useState<PreviewState | null>(null);
  const [error, setError] = useState<string | null>(null);

  const reload = useCallback(() => {
    invoke<PreviewState>('preview_get_state').then(
      (s) => {
        setState(s);
        setError(null);
      },
      (err) => setError(errorText(err)),
    );
  }, []);

  useEffect(() => {
    reload();
    let stop: (() => void) | null = null;
    let live = true;
    listen('preview-ui-refresh', reload).then(
      (fn) => (live ? (stop = fn) : fn()),
      () => {},
    );
    return () => {
      live = false;
      stop?.();
    };
  }, [reload]);

  return (
    <div className="preview-bar">
      <span className="preview-url">{error ?? state?.url ?? ''}</span>
    </div>
  );
}

// The window token leaves the address before anything can show it.
pageToken();
createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <PreviewBar />
  </StrictMode>,
);
