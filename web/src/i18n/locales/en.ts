export default {
  login: {
    account: 'Account',
    password: 'Password',
    submit: 'Sign in',
    qrCode: 'Sign in with QR code',
    register: 'Create account',
    forgetPassword: 'Forgot password',
  },
  tray: {
    exit: 'Quit',
  },
  checkupdate: {
    title: 'A new version is available',
  },
}
