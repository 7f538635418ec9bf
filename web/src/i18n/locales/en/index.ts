import chat from './chat'
import chatMenu from './chatMenu'
import common from './common'
import home from './home'
import login from './login'
import settings from './settings'
import tray from './tray'
import update from './update'
import shell from './shell'
import windows from './windows'
import social from './social'

export default { ...common, ...windows, ...login, ...tray, ...update, ...home, ...chat, ...chatMenu, ...settings, ...social, ...shell }
