// The windows the web application opens at run time: label, title (message key), size, minimum,
// whether it resizes, and who is its parent (dialogs). Sizes are logical, before clamping.

export type WindowKind = 'webview' | 'modal'

export interface WindowSpec {
  label: string
  titleKey: string
  width: number
  height: number
  minWidth: number
  minHeight: number
  resizable: boolean
  kind: WindowKind
  parent?: string
  /** Created visible (the others show themselves once their view has mounted). */
  visible?: boolean
}

function webview(label: string, titleKey: string, size: [number, number], min: [number, number], resizable: boolean, extra: Partial<WindowSpec> = {}): WindowSpec {
  return { label, titleKey, width: size[0], height: size[1], minWidth: min[0], minHeight: min[1], resizable, kind: 'webview', ...extra }
}

function modal(label: string, titleKey: string, size: [number, number], min: [number, number], parent: string): WindowSpec {
  return { label, titleKey, width: size[0], height: size[1], minWidth: min[0], minHeight: min[1], resizable: false, kind: 'modal', parent }
}

export const WINDOWS = {
  home: webview('home', 'windows.home', [960, 720], [330, 480], true),
  login: webview('login', 'windows.login', [320, 448], [320, 448], false),
  register: webview('register', 'windows.register', [600, 600], [330, 495], false),
  forgetPassword: webview('forgetPassword', 'windows.forgetPassword', [600, 600], [330, 495], false),
  update: webview('update', 'windows.update', [490, 335], [490, 335], false, { visible: true }),
  onlineStatus: webview('onlineStatus', 'windows.onlineStatus', [320, 480], [320, 480], false),
  settings: webview('settings', 'windows.settings', [840, 840], [840, 600], true),
  about: webview('about', 'windows.about', [360, 480], [330, 480], false),
  searchFriend: webview('searchFriend', 'windows.searchFriend', [500, 580], [330, 495], false),
  addFriendVerify: webview('addFriendVerify', 'windows.addFriendVerify', [380, 300], [380, 300], false),
  addGroupVerify: webview('addGroupVerify', 'windows.addGroupVerify', [380, 400], [380, 400], false),
  announList: webview('announList', 'windows.announListView', [420, 620], [330, 495], false),
  chatHistory: webview('chat-history', 'windows.chatHistory', [800, 600], [600, 400], true),
  multiMsg: webview('multiMsg', 'windows.multiMsg', [600, 600], [600, 400], true),
  previewFile: webview('previewFile', 'windows.previewFile', [860, 720], [330, 495], true),
  imageViewer: webview('imageViewer', 'windows.imageViewer', [630, 660], [630, 660], true),
  videoViewer: webview('videoViewer', 'windows.videoViewer', [800, 600], [800, 600], true),
  rtcCall: webview('rtcCall', 'windows.rtcCallVideo', [850, 580], [850, 580], true),
  dynamic: webview('dynamic', 'windows.dynamic', [600, 800], [600, 550], true),
  robot: webview('robot', 'windows.robot', [1380, 800], [1240, 495], true),
  fileManager: webview('fileManager', 'windows.fileManager', [840, 600], [330, 495], false),
  mail: webview('mail', 'windows.mail', [840, 600], [330, 495], true),
  modalInvite: modal('modal-invite', 'windows.modalInvite', [600, 500], [500, 500], 'home'),
  modalRemoteLogin: modal('modal-remoteLogin', 'windows.modalRemoteLogin', [350, 310], [350, 310], 'login'),
  modalServiceAgreement: modal('modal-serviceAgreement', 'windows.serviceAgreement', [600, 600], [500, 500], 'login'),
  modalPrivacyAgreement: modal('modal-privacyAgreement', 'windows.privacyAgreement', [600, 600], [500, 500], 'login'),
} as const satisfies Record<string, WindowSpec>

export type WindowName = keyof typeof WINDOWS

/** The label of an announcement window: "announList/<roomId>/<type>". */
export function announListLabel(roomId: string, type: 0 | 1 | string): string {
  return `announList/${roomId}/${type}`
}

/** The label of a merged-message window. */
export function multiMsgLabel(messageId?: string): string {
  return messageId ? `multiMsg${messageId}` : 'multiMsg'
}

/** Call window sizes: ringing, video, voice. */
export const RTC_SIZES = {
  incoming: { width: 360, height: 90 },
  video: { width: 850, height: 580 },
  voice: { width: 500, height: 650 },
} as const

/** Windows whose title bar has a pin button. */
export const PINNABLE = new Set(['dynamic', 'robot', 'rtcCall'])
