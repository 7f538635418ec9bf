import { invoke } from './core'
import { currentWindowLabel } from './internals'

/** Shows a window (by default the one this page runs in). Windows start hidden; each view shows its own. */
export async function showWindow(label: string = currentWindowLabel()): Promise<void> {
  await invoke('plugin:window|show', { label })
}
