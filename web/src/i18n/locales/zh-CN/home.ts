// Texts of the main window.
export default {
  home: {
    signOut: '退出登录',
  },
}
