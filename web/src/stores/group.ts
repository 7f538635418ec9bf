import { defineStore } from 'pinia'

// Group members and details, filled by the home window.
export const useGroupStore = defineStore('group', {
  state: () => ({
    /** roomId → member records, ordered by role and first appearance. */
    userListMap: {} as Record<string, Record<string, unknown>[]>,
    groupDetails: [] as Record<string, unknown>[],
  }),
  share: true,
})
