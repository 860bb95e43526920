// The MCP panel's state machine, free of React so it can be driven with a fake bridge: it polls
// MCPSettings while open (at once, then 1 s after each answer, never during an apply or copy),
// keeps the form in step with the program unless the user has edited it, applies, and fetches
// the connection information for copying. Answers that arrive after the situation they were
// asked for has changed are dropped.
import { UnavailableError, type Bridge } from '../api/bridge';
import { errorText } from './util';
import {
  connectionText,
  formMatches,
  formOf,
  parsePort,
  readConnectionDetails,
  readSettingsState,
  type MCPForm,
  type MCPSettingsState,
} from './mcp';

export const MCP_POLL_MS = 1000;

export type MCPPhase = 'preview' | 'reading' | 'ready' | 'unavailable';
export type CopyResult = '' | 'copied' | 'failed';

export interface MCPPanelView {
  phase: MCPPhase;
  // Set when the program lacks the method itself (its own text).
  missing: string;
  state: MCPSettingsState | null;
  form: MCPForm;
  applying: boolean;
  applyError: string;
  copying: boolean;
  copyResult: CopyResult;
  // Connection text held for the read-only box when the clipboard refused it.
  held: string | null;
  revealed: boolean;
}

export type Clipboard = (text: string) => Promise<void>;

export class MCPPanelModel {
  private view: MCPPanelView;
  private listeners = new Set<() => void>();
  private timer: ReturnType<typeof setTimeout> | undefined;
  private running = false;
  private edited = false;
  // Bumped by every apply and copy: a poll asked before one of them is stale.
  private epoch = 0;
  // Bumped whenever held connection text would be discarded: a copy asked before is stale.
  private copyEpoch = 0;

  constructor(
    private readonly bridge: Bridge,
    private readonly clipboard: Clipboard,
  ) {
    this.view = {
      phase: bridge.kind === 'none' ? 'preview' : 'reading',
      missing: '',
      state: null,
      form: { enabled: false, port: '' },
      applying: false,
      applyError: '',
      copying: false,
      copyResult: '',
      held: null,
      revealed: false,
    };
  }

  getView = (): MCPPanelView => this.view;

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  private set(patch: Partial<MCPPanelView>): void {
    this.view = { ...this.view, ...patch };
    for (const fn of this.listeners) fn();
  }

  start(): void {
    if (this.running || this.bridge.kind === 'none') return;
    this.running = true;
    void this.poll();
  }

  stop(): void {
    this.running = false;
    clearTimeout(this.timer);
    this.timer = undefined;
    this.epoch++;
    this.copyEpoch++;
  }

  private schedule(): void {
    clearTimeout(this.timer);
    if (this.running) this.timer = setTimeout(() => void this.poll(), MCP_POLL_MS);
  }

  private busy(): boolean {
    return this.view.applying || this.view.copying;
  }

  private async poll(): Promise<void> {
    if (!this.running) return;
    // An apply or copy reschedules polling when it ends.
    if (this.busy()) return;
    const epoch = this.epoch;
    let answer: unknown;
    let failure: unknown = null;
    try {
      answer = await this.bridge.call('MCPSettings');
    } catch (e) {
      failure = e;
    }
    if (!this.running || epoch !== this.epoch) return;
    if (failure !== null) this.unavailable(failure instanceof UnavailableError ? errorText(failure) : '');
    else {
      const state = readSettingsState(answer);
      if (state) this.accept(state);
      else this.unavailable('');
    }
    this.schedule();
  }

  private unavailable(missing: string): void {
    if (this.view.held !== null) this.copyEpoch++;
    this.set({ phase: 'unavailable', missing, state: null, held: null, revealed: false });
  }

  // A new state: the form follows it unless the user has edited it into something else, and
  // held connection text goes when the address, the running state or the token does.
  private accept(state: MCPSettingsState, force = false): void {
    const prev = this.view.state;
    let form = this.view.form;
    if (force || !this.edited || formMatches(form, state)) {
      form = formOf(state);
      this.edited = false;
    }
    const discard =
      !state.tokenAvailable || !prev || prev.actualURL !== state.actualURL || prev.running !== state.running;
    const patch: Partial<MCPPanelView> = { phase: 'ready', missing: '', state, form };
    if (discard && this.view.held !== null) {
      this.copyEpoch++;
      patch.held = null;
      patch.revealed = false;
    }
    this.set(patch);
  }

  private editForm(form: MCPForm): void {
    this.edited = true;
    this.copyEpoch++;
    this.set({ form, held: null, revealed: false, copyResult: '' });
  }

  setEnabled(enabled: boolean): void {
    this.editForm({ ...this.view.form, enabled });
  }

  setPort(port: string): void {
    this.editForm({ ...this.view.form, port });
  }

  portValid(): boolean {
    return parsePort(this.view.form.port) !== null;
  }

  canCopy(): boolean {
    const s = this.view.state;
    return this.running && !this.busy() && s !== null && s.running && s.tokenAvailable;
  }

  async apply(): Promise<void> {
    const port = parsePort(this.view.form.port);
    if (!this.running || this.busy() || port === null) return;
    this.epoch++;
    const sent = this.view.form;
    this.set({ applying: true, applyError: '', copyResult: '' });
    let answer: unknown;
    let failure: unknown = null;
    try {
      answer = await this.bridge.call('UpdateMCPSettings', { enabled: sent.enabled, port });
    } catch (e) {
      failure = e;
    }
    this.epoch++;
    if (!this.running) return;
    this.set({ applying: false });
    if (failure !== null) this.set({ applyError: errorText(failure) });
    else {
      const state = readSettingsState(answer);
      if (state) this.accept(state, true);
      else this.unavailable('');
    }
    this.schedule();
  }

  async copy(): Promise<void> {
    if (!this.canCopy()) return;
    this.epoch++;
    const copyEpoch = ++this.copyEpoch;
    this.set({ copying: true, copyResult: '', held: null, revealed: false });
    let text: string | null = null;
    try {
      const details = readConnectionDetails(await this.bridge.call('MCPConnectionInfo'));
      if (details) text = connectionText(details);
    } catch {
      text = null;
    }
    let copied = false;
    if (text !== null && this.running && copyEpoch === this.copyEpoch) {
      try {
        await this.clipboard(text);
        copied = true;
      } catch {
        copied = false;
      }
    }
    this.epoch++;
    if (!this.running) return;
    this.set({ copying: false });
    if (copyEpoch === this.copyEpoch) {
      if (text === null) this.set({ copyResult: 'failed' });
      else if (copied) this.set({ copyResult: 'copied' });
      else this.set({ held: text, revealed: false });
    }
    this.schedule();
  }

  reveal(on: boolean): void {
    if (this.view.held !== null) this.set({ revealed: on });
  }
}
