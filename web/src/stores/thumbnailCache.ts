import { defineStore } from 'pinia'

// Local copies of message thumbnails: media URL → absolute path.
export const useThumbnailCacheStore = defineStore('thumbnailCache', {
  state: () => ({
    paths: {} as Record<string, string>,
  }),
  share: true,
})
