import { defineStore } from 'pinia'

// What the main window's right column shows while the contact list is open, and whether the
// editor of the user's own profile is open. Window-local: every window has its own.
export type ContactSelection =
  | { kind: 'friend'; uid: string }
  | { kind: 'group'; roomId: string }
  | { kind: 'requests'; applyType: 1 | 2 }

export const useSocialStore = defineStore('social', {
  state: () => ({
    selection: null as ContactSelection | null,
    profileOpen: false,
    membersOpen: false,
  }),
  actions: {
    select(selection: ContactSelection | null) {
      this.selection = selection
    },
  },
})
