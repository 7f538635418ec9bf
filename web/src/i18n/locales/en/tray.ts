export default {
  tray: {
    exit: 'Quit',
  },
}
