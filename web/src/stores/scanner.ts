import { defineStore } from 'pinia'

/** Progress of a directory scan as the native side reports it. */
export interface ScanProgress {
  current_path: string
  files_processed: number
  total_size: number
  elapsed_time: number
  elapsed_seconds: number
  progress_percentage: number
}

// The storage scanner of the settings window.
export const useScannerStore = defineStore('scanner', {
  state: () => ({
    directory: '',
    progress: null as ScanProgress | null,
    isScanning: false,
    isComplete: false,
  }),
})
