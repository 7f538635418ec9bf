export default {
  tray: {
    exit: '退出',
  },
  checkupdate: {
    title: '发现新版本',
  },
}
