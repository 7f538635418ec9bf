export default {
  login: {
    account: '输入账号',
    password: '输入密码',
    submit: '登录',
    qrCode: '扫码登录',
    register: '注册账号',
    forgetPassword: '忘记密码',
  },
  tray: {
    exit: '退出',
  },
  checkupdate: {
    title: '发现新版本',
  },
}
