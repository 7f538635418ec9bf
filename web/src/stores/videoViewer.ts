import { defineStore } from 'pinia'

export const useVideoViewerStore = defineStore('videoViewer', {
  state: () => ({
    videoList: [] as string[],
    currentIndex: 0,
    currentVideoPath: '',
  }),
  actions: {
    setList(list: string[], index: number, currentVideoPath = '') {
      this.videoList = list
      this.currentIndex = index
      this.currentVideoPath = currentVideoPath
    },
  },
  share: true,
})
