// Texts of the main window.
export default {
  home: {
    overlay: {
      app: '加载应用中...',
      left: '加载左侧面板...',
      data: '加载数据中...',
      right: '加载右侧面板...',
    },
    start: {
      firstSyncFailed: '首次同步失败',
    },
    leftBar: {
      opened: '{title}已打开',
      account: '账号',
      overflow: '更多插件',
      more: '更多',
      checkUpdate: '检查更新',
      lock: '锁定屏幕',
      settings: '设置',
      about: '关于',
      signOut: '退出登录',
    },
    pane: {
      online: '{n} 人在线',
    },
  },
}
