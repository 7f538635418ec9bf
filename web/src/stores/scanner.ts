import { defineStore } from 'pinia'
import { invoke, isDesktopApp, listen, type UnlistenFn } from '@/bridge'

/** Progress of a directory scan as the native side reports it. */
export interface ScanProgress {
  current_path: string
  files_processed: number
  total_size: number
  elapsed_time: number
  elapsed_seconds: number
  progress_percentage: number
}

/** The answer of a finished scan. */
export interface DirectoryUsage {
  path: string
  total_size: number
  disk_mount_point: string
  disk_total_space: number
  disk_used_space: number
  disk_usage_percentage: number
  usage_percentage: number
}

const DISK_VIEW_DELAY_MS = 300
const SHARE_CAP = 1000

const zero = (current_path: string): ScanProgress => ({
  current_path,
  files_processed: 0,
  total_size: 0,
  elapsed_time: 0,
  elapsed_seconds: 0,
  progress_percentage: 0,
})

/** The directory's share of its disk in percent, capped at 1000. */
export function diskShare(totalSize: number, diskTotal: number): number {
  if (!diskTotal || diskTotal <= 0) return 0
  return Math.min(SHARE_CAP, (totalSize / diskTotal) * 100)
}

let unlisten: UnlistenFn[] = []
let diskTimer: ReturnType<typeof setTimeout> | null = null

// The storage scanner of the settings window.
export const useScannerStore = defineStore('scanner', {
  state: () => ({
    directory: '',
    progress: null as ScanProgress | null,
    usage: null as DirectoryUsage | null,
    isScanning: false,
    isComplete: false,
    showDisk: false,
    error: '',
  }),
  getters: {
    percent(state): number {
      if (state.isComplete && !state.showDisk) return 100
      return state.progress?.progress_percentage ?? 0
    },
  },
  actions: {
    async listenOnce() {
      if (unlisten.length || !isDesktopApp()) return
      unlisten = await Promise.all([
        listen<ScanProgress>('directory-scan-progress', (e) => {
          if (this.isScanning) this.progress = e.payload
        }),
        listen<ScanProgress>('directory-scan-complete', (e) => {
          this.progress = e.payload
          this.isComplete = true
          this.isScanning = false
          if (diskTimer) clearTimeout(diskTimer)
          diskTimer = setTimeout(() => (this.showDisk = true), DISK_VIEW_DELAY_MS)
        }),
        listen('directory-scan-cancelled', () => {
          console.info('收到扫描取消事件')
          this.isScanning = false
          this.isComplete = false
          this.showDisk = false
        }),
      ])
    },
    /** The folder the scan starts on: the program's user data, else its cache. */
    async defaultDirectory(): Promise<string> {
      if (this.directory) return this.directory
      try {
        const resource = await invoke<string>('plugin:path|resolve_directory', { directory: 'Resource' })
        this.directory = await invoke<string>('plugin:path|join', { paths: [resource, 'userData'] })
      } catch {
        this.directory = await invoke<string>('plugin:path|resolve_directory', { directory: 'AppCache' }).catch(() => '')
      }
      return this.directory
    },
    async scan(): Promise<DirectoryUsage | null> {
      if (!this.directory) {
        console.warn('请先选择目录')
        this.error = '请先选择目录'
        return null
      }
      await this.listenOnce()
      this.error = ''
      this.usage = null
      this.isComplete = false
      this.showDisk = false
      this.isScanning = true
      this.progress = zero('开始扫描...')
      try {
        const usage = await invoke<DirectoryUsage>('get_directory_usage_info_with_progress', { directoryPath: this.directory })
        this.usage = usage
        this.isComplete = true
        return usage
      } catch (error) {
        this.error = typeof error === 'string' ? error : String((error as { message?: unknown })?.message ?? error)
        console.warn('获取目录信息失败', error)
        return null
      } finally {
        this.isScanning = false
      }
    },
    async cancel() {
      await invoke('cancel_directory_scan').catch(() => {})
      console.info('扫描已取消')
    },
    async cleanUp() {
      if (this.isScanning) await this.cancel()
      if (diskTimer) clearTimeout(diskTimer)
      diskTimer = null
      const stops = unlisten
      unlisten = []
      for (const stop of stops) await stop()
    },
  },
  localOnly: ['progress', 'usage', 'isScanning', 'isComplete', 'showDisk', 'error'],
})
