import { Component, type ReactNode } from 'react';

interface State {
  error: string;
}

// Keeps a failure while drawing one part of the page from blanking the whole window; the part
// tries again when its `resetKey` changes (the next poll, another session).
export class ErrorBoundary extends Component<{ children: ReactNode; resetKey: unknown }, State> {
  state: State = { error: '' };

  static getDerivedStateFromError(e: unknown): State {
    return { error: e instanceof Error ? e.message : String(e) };
  }

  componentDidUpdate(prev: { resetKey: unknown }) {
    if (prev.resetKey !== this.props.resetKey && this.state.error) this.setState({ error: '' });
  }

  render() {
    if (this.state.error) {
      return (
        <div className="notice error" role="alert">
          {this.state.error}
        </div>
      );
    }
    return this.props.children;
  }
}
