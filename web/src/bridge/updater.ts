import { waitForAppStateReady } from './appStateReady'
import { Channel, invoke } from './core'

// The updater, the confirmation dialog and the restart, as the update flow calls them.

/** What the updater reports while it downloads a package. */
export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' }

export interface UpdateInfo {
  rid: number
  version: string
  currentVersion: string
  date: string | null
  body: string
}

/** An update the updater found; it holds a native resource until it is released. */
export class AvailableUpdate implements UpdateInfo {
  readonly rid: number
  readonly version: string
  readonly currentVersion: string
  readonly date: string | null
  readonly body: string

  constructor(info: UpdateInfo) {
    this.rid = info.rid
    this.version = String(info.version ?? '')
    this.currentVersion = String(info.currentVersion ?? '')
    this.date = info.date ?? null
    this.body = typeof info.body === 'string' ? info.body : ''
  }

  downloadAndInstall(onEvent: (event: DownloadEvent) => void = () => {}): Promise<void> {
    return invoke('plugin:updater|download_and_install', { rid: this.rid, onEvent: new Channel(onEvent) })
  }

  release(): Promise<void> {
    return invoke('plugin:resources|close', { rid: this.rid })
  }
}

export interface CheckOptions {
  /** Limit of the whole check, in milliseconds. */
  timeout?: number
}

/** Asks the updater for a newer version: null when there is none. */
export async function checkForUpdate(options: CheckOptions = {}): Promise<AvailableUpdate | null> {
  // Where to look and which key to trust are settings of the program, read once its state is in place.
  await waitForAppStateReady()
  const answer = await invoke<UpdateInfo | null>('plugin:updater|check', { ...options })
  return answer ? new AvailableUpdate(answer) : null
}

/** A native yes/no question over the calling window; true when the user agreed. */
export async function confirmDialog(message: string): Promise<boolean> {
  return (await invoke<boolean>('plugin:dialog|confirm', { message })) === true
}

/** Restarts the program (after an installed update). */
export function relaunch(): Promise<void> {
  return invoke('plugin:process|restart')
}
