import { defineStore } from 'pinia'

// Received media per room (images, videos, files), for the viewers.
export const useFileStore = defineStore('file', {
  state: () => ({
    filesByRoom: {} as Record<string, Record<string, unknown>[]>,
  }),
  share: true,
})
