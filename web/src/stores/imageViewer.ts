import { defineStore } from 'pinia'

export const useImageViewerStore = defineStore('imageViewer', {
  state: () => ({
    imageList: [] as string[],
    currentIndex: 0,
  }),
  actions: {
    setList(list: string[], index: number) {
      this.imageList = list
      this.currentIndex = index
    },
  },
  share: true,
})
