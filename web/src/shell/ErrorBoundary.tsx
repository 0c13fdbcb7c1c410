// Keeps a view that throws while rendering from taking the window with it:
// the view's place shows the error and a button that renders it again.
import { Component, type ErrorInfo, type ReactNode } from 'react';
import { errorText } from '../api/errors';

export const TEXT = {
  title: '界面出错',
  retry: '重试',
};

interface ErrorBoundaryProps {
  children: ReactNode;
  /** A new value renders the children again (another view was chosen). */
  resetKey?: string;
}

interface ErrorBoundaryState {
  error: unknown;
  failed: boolean;
  resetKey?: string;
}

export class ErrorBoundary extends Component<ErrorBoundaryProps, ErrorBoundaryState> {
  state: ErrorBoundaryState = { error: null, failed: false, resetKey: this.props.resetKey };

  static getDerivedStateFromError(error: unknown): Partial<ErrorBoundaryState> {
    return { error, failed: true };
  }

  static getDerivedStateFromProps(props: ErrorBoundaryProps, state: ErrorBoundaryState): Partial<ErrorBoundaryState> | null {
    if (props.resetKey === state.resetKey) return null;
    return { error: null, failed: false, resetKey: props.resetKey };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error(TEXT.title, error, info.componentStack);
  }

  render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    const message = errorText(this.state.error);
    return (
      <div className="view-error" role="alert" data-testid="view-error">
        <p className="shell-status error">{message ? `${TEXT.title}：${message}` : TEXT.title}</p>
        <button type="button" className="btn small" onClick={() => this.setState({ error: null, failed: false })}>
          {TEXT.retry}
        </button>
      </div>
    );
  }
}
