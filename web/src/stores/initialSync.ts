import { defineStore } from 'pinia'

export const useInitialSyncStore = defineStore('initialSync', {
  state: () => ({
    /** Uids whose first synchronisation has finished. */
    syncedUsers: [] as string[],
  }),
  actions: {
    isSynced(uid: string): boolean {
      return this.syncedUsers.includes(uid)
    },
    markSynced(uid: string) {
      if (uid && !this.syncedUsers.includes(uid)) this.syncedUsers.push(uid)
    },
  },
})
