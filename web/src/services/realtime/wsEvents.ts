// The real-time events of the main window and the names under which it raises them on its bus.

/** Names of the in-window bus that real-time events are raised under. */
export const WsMsgTypeEnum = {
  NO_INTERNET: 'noInternet',
  LOGIN_SUCCESS: 'loginSuccess',
  RECEIVE_MESSAGE: 'receiveMessage',
  ONLINE: 'online',
  TOKEN_EXPIRED: 'tokenExpired',
  INVALID_USER: 'invalidUser',
  MSG_MARK_ITEM: 'msgMarkItem',
  MSG_RECALL: 'msgRecall',
  REQUEST_NEW_FRIEND: 'requestNewFriend',
  WS_MEMBER_CHANGE: 'ws-member-change',
  GROUP_SET_ADMIN: 'groupSetAdmin',
  OFFLINE: 'offline',
  REQUEST_APPROVAL_FRIEND: 'requestApprovalFriend',
  NOTIFY_EVENT: 'notifyEvent',
  USER_STATE_CHANGE: 'userStateChange',
  ROOM_INFO_CHANGE: 'roomInfoChange',
  MY_ROOM_INFO_CHANGE: 'myRoomInfoChange',
  ROOM_DISSOLUTION: 'roomDissolution',
  JOIN_VIDEO: 'JoinVideo',
  ROOM_GROUP_NOTICE_MSG: 'roomGroupNoticeMsg',
  ROOM_EDIT_GROUP_NOTICE_MSG: 'roomEditGroupNoticeMsg',
  ROOM_GROUP_NOTICE_READ_MSG: 'roomGroupNoticeReadMsg',
  VIDEO_CALL_REQUEST: 'VideoCallRequest',
  CALL_ACCEPTED: 'CallAccepted',
  CALL_REJECTED: 'CallRejected',
  ROOM_CLOSED: 'RoomClosed',
  MEDIA_CONTROL: 'MediaControl',
  TIMEOUT: 'TIMEOUT',
  DROPPED: 'DROPPED',
  LEAVE_VIDEO: 'LeaveVideo',
  SCREEN_SHARING_STARTED: 'ScreenSharingStarted',
  SCREEN_SHARING_STOPPED: 'ScreenSharingStopped',
  NETWORK_POOR: 'NetworkPoor',
  USER_KICKED: 'UserKicked',
  WEBRTC_SIGNAL: 'WEBRTC_SIGNAL',
  ALL_MUTED: 'AllMuted',
  CANCEL: 'CANCEL',
  FEED_SEND_MSG: 'feedSendMsg',
  FEED_NOTIFY: 'feedNotify',
} as const
export type WsMsgTypeEnum = (typeof WsMsgTypeEnum)[keyof typeof WsMsgTypeEnum]

/** The 32 native events the main window listens to, with their bus name (null: handled without the bus). */
export const HOME_WS_EVENTS: readonly (readonly [event: string, busName: WsMsgTypeEnum | null])[] = [
  ['ws-login-success', WsMsgTypeEnum.LOGIN_SUCCESS],
  ['ws-receive-message', WsMsgTypeEnum.RECEIVE_MESSAGE],
  ['ws-msg-recall', WsMsgTypeEnum.MSG_RECALL],
  ['ws-msg-mark-item', WsMsgTypeEnum.MSG_MARK_ITEM],
  ['ws-online', WsMsgTypeEnum.ONLINE],
  ['ws-offline', WsMsgTypeEnum.OFFLINE],
  ['ws-user-state-change', WsMsgTypeEnum.USER_STATE_CHANGE],
  ['ws-request-new-apply', WsMsgTypeEnum.REQUEST_NEW_FRIEND],
  ['ws-group-set-admin-success', WsMsgTypeEnum.GROUP_SET_ADMIN],
  ['ws-request-notify-event', WsMsgTypeEnum.NOTIFY_EVENT],
  ['ws-request-approval-friend', WsMsgTypeEnum.REQUEST_APPROVAL_FRIEND],
  ['ws-member-change', WsMsgTypeEnum.WS_MEMBER_CHANGE],
  ['ws-room-info-change', WsMsgTypeEnum.ROOM_INFO_CHANGE],
  ['ws-my-room-info-change', WsMsgTypeEnum.MY_ROOM_INFO_CHANGE],
  ['ws-room-group-notice-msg', WsMsgTypeEnum.ROOM_GROUP_NOTICE_MSG],
  ['ws-room-edit-group-notice-msg', WsMsgTypeEnum.ROOM_EDIT_GROUP_NOTICE_MSG],
  ['ws-room-dissolution', WsMsgTypeEnum.ROOM_DISSOLUTION],
  ['ws-video-call-request', WsMsgTypeEnum.VIDEO_CALL_REQUEST],
  ['ws-call-accepted', WsMsgTypeEnum.CALL_ACCEPTED],
  ['ws-call-rejected', WsMsgTypeEnum.CALL_REJECTED],
  ['ws-room-closed', WsMsgTypeEnum.ROOM_CLOSED],
  ['ws-webrtc-signal', WsMsgTypeEnum.WEBRTC_SIGNAL],
  ['ws-join-video', WsMsgTypeEnum.JOIN_VIDEO],
  ['ws-leave-video', WsMsgTypeEnum.LEAVE_VIDEO],
  ['ws-dropped', WsMsgTypeEnum.DROPPED],
  ['ws-cancel', WsMsgTypeEnum.CANCEL],
  ['ws-token-expired', WsMsgTypeEnum.TOKEN_EXPIRED],
  ['ws-invalid-user', WsMsgTypeEnum.INVALID_USER],
  ['ws-unknown-message', null],
  ['ws-delete-friend', null],
  ['ws-feed-send-msg', WsMsgTypeEnum.FEED_SEND_MSG],
  ['ws-feed-notify', WsMsgTypeEnum.FEED_NOTIFY],
]

const ID_KEYS = ['roomId', 'msgId', 'uid', 'recallUid', 'callerUid', 'targetUid', 'feedId', 'operatorUid', 'changeType', 'type', 'id']

/**
 * What a log line may say about an event: its ids and kinds, never its content. A message
 * record gives its message id, room and sender.
 */
export function eventSummary(payload: unknown): string {
  if (payload === null || typeof payload !== 'object') {
    return typeof payload === 'string' || typeof payload === 'number' ? `id=${String(payload).slice(0, 40)}` : ''
  }
  const p = payload as Record<string, unknown>
  const parts: string[] = []
  const add = (key: string, value: unknown) => {
    if (typeof value === 'string' || typeof value === 'number' || typeof value === 'boolean') parts.push(`${key}=${String(value).slice(0, 40)}`)
  }
  const message = p.message
  if (message && typeof message === 'object') {
    const m = message as Record<string, unknown>
    add('msgId', m.id)
    add('roomId', m.roomId)
    add('msgType', m.type)
    const from = p.fromUser as Record<string, unknown> | undefined
    add('fromUid', from?.uid)
  }
  for (const key of ID_KEYS) if (key in p) add(key, p[key])
  if (Array.isArray(p.markList)) parts.push(`marks=${p.markList.length}`)
  if (Array.isArray(p.userList)) parts.push(`users=${p.userList.length}`)
  if (Array.isArray(p.uids)) parts.push(`uids=${p.uids.length}`)
  return parts.join(' ')
}
