export default {
  tray: {
    exit: 'Quit',
  },
  checkupdate: {
    title: 'A new version is available',
  },
}
