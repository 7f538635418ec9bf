import chat from './chat'
import common from './common'
import home from './home'
import login from './login'
import tray from './tray'
import windows from './windows'

export default { ...common, ...windows, ...login, ...tray, ...home, ...chat }
