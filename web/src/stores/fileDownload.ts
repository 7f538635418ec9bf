import { defineStore } from 'pinia'

export type DownloadStatus = 'pending' | 'downloading' | 'completed' | 'failed'

/** Download state of one file, keyed by its URL. */
export interface DownloadState {
  isDownloaded: boolean
  status: DownloadStatus
  progress: number
  localPath: string
  absolutePath: string
  nativePath: string
  displayPath: string
  error: string
}

export const useFileDownloadStore = defineStore('fileDownload', {
  state: () => ({
    downloads: {} as Record<string, DownloadState>,
  }),
  share: true,
})
