export default {
  tray: {
    exit: '退出',
  },
}
