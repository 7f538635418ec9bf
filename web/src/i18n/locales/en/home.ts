// Texts of the main window.
export default {
  home: {
    overlay: {
      app: 'Loading the application...',
      left: 'Loading the side bar...',
      data: 'Loading your data...',
      right: 'Loading the chat...',
    },
    start: {
      firstSyncFailed: 'The first sync failed',
    },
    leftBar: {
      opened: '{title} (open)',
      account: 'Account',
      overflow: 'More plugins',
      more: 'More',
      checkUpdate: 'Check for updates',
      lock: 'Lock screen',
      settings: 'Settings',
      about: 'About',
      signOut: 'Sign out',
    },
    pane: {
      online: '{n} online',
    },
  },
}
