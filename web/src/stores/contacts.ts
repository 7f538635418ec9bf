import { defineStore } from 'pinia'

// Friends and requests of the signed-in user, filled by the home window.
export const useContactStore = defineStore('contacts', {
  state: () => ({
    contactsList: [] as Record<string, unknown>[],
    requestFriendsList: [] as Record<string, unknown>[],
    requestGroupList: [] as Record<string, unknown>[],
  }),
})
