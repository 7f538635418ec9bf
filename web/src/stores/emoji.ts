import { defineStore } from 'pinia'
import { ImUrlEnum } from '@/services/imUrl'
import { imRequest } from '@/services/imRequest'
import { uploadPath } from '@/services/upload'
import { prefetchEmojis } from '@/services/chat/localFiles'

export interface EmojiItem {
  id: string
  expressionUrl: string
}

let loading: Promise<void> | null = null

// The user's custom emojis.
export const useEmojiStore = defineStore('emoji', {
  state: () => ({
    emojiList: [] as EmojiItem[],
  }),
  actions: {
    /** The list from the server; a load in flight is shared. */
    getEmojiList(): Promise<void> {
      loading ??= imRequest<EmojiItem[] | null>({ url: ImUrlEnum.GET_EMOJI }, { showError: false })
        .then((list) => {
          this.emojiList = (Array.isArray(list) ? list : []).filter((e) => e && typeof e.expressionUrl === 'string')
          void prefetchEmojis(this.emojiList.map((e) => e.expressionUrl)).catch(() => {})
        })
        .finally(() => (loading = null))
      return loading
    },

    /** Uploads a picture on disk and adds it to the collection. */
    async addFromPath(path: string): Promise<void> {
      const { url } = await uploadPath(path, { scene: 'emoji', enableDeduplication: true })
      const added = await imRequest<EmojiItem | null>({ url: ImUrlEnum.ADD_EMOJI, body: { expressionUrl: url } })
      if (added?.expressionUrl) this.emojiList = [...this.emojiList, added]
      else await this.getEmojiList()
    },

    async remove(id: string): Promise<void> {
      await imRequest({ url: ImUrlEnum.DELETE_EMOJI, params: { id } })
      this.emojiList = this.emojiList.filter((e) => e.id !== id)
    },
  },
})
