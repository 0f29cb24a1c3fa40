import { Component, type ErrorInfo, type ReactNode } from "react";
import { errorText, logFrontend } from "../api/client";
import { CrashScreen } from "./CrashScreen";

/** "render crash: <message>\ncomponent stack: <first eight lines joined by ' | '>" */
export function crashLogLine(error: unknown, componentStack: string | null | undefined): string {
  const stack = (componentStack ?? "")
    .split("\n")
    .map((line) => line.trim())
    .filter(Boolean)
    .slice(0, 8)
    .join(" | ");
  return `render crash: ${errorText(error)}\ncomponent stack: ${stack}`;
}

interface State {
  error: unknown;
  failed: boolean;
}

/** Catches render errors of the shell, logs them and shows the crash screen. */
export class CrashBoundary extends Component<{ children: ReactNode }, State> {
  override state: State = { error: null, failed: false };

  static getDerivedStateFromError(error: unknown): State {
    return { error, failed: true };
  }

  override componentDidCatch(error: unknown, info: ErrorInfo): void {
    void logFrontend(crashLogLine(error, info.componentStack), "error");
  }

  override render() {
    if (this.state.failed) {
      return <CrashScreen error={this.state.error} onRetry={() => this.setState({ error: null, failed: false })} />;
    }
    return this.props.children;
  }
}
