import { defineStore } from 'pinia'
import { api } from '@/services/api'

// Friends and requests of the signed-in user, filled by the home window.

export interface FriendItem {
  uid: string
  account?: string
  name?: string
  avatar?: string
  remark?: string
  userStateId?: string
  [key: string]: unknown
}

export const useContactStore = defineStore('contacts', {
  state: () => ({
    contactsList: [] as FriendItem[],
    requestFriendsList: [] as Record<string, unknown>[],
    requestGroupList: [] as Record<string, unknown>[],
  }),
  actions: {
    clearAll() {
      this.contactsList = []
      this.requestFriendsList = []
      this.requestGroupList = []
    },
    /** The whole friend list, page by page ("getFriendPage"). */
    async getContactList() {
      const all: FriendItem[] = []
      let cursor = ''
      for (let guard = 0; guard < 1000; guard++) {
        const page = (await api.getFriendPage({ cursor })) as { list?: FriendItem[]; cursor?: string; isLast?: boolean } | null
        all.push(...(page?.list ?? []))
        if (!page || page.isLast !== false || !page.cursor) break
        cursor = page.cursor
      }
      this.contactsList = all
    },
    removeContact(uid: string) {
      this.contactsList = this.contactsList.filter((c) => String(c.uid) !== uid)
    },
  },
})
