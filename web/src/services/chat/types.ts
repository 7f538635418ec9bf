// The records that the chat flows exchange with the desktop program: message records as the
// message commands answer them, and conversation (contact) records as the contact list gives them.

/** Message types: the `msgType` of send_msg and the `type` of a stored message. */
export const MsgEnum = {
  UNKNOWN: 0,
  TEXT: 1,
  RECALL: 2,
  IMAGE: 3,
  FILE: 4,
  VOICE: 5,
  VIDEO: 6,
  EMOJI: 7,
  SYSTEM: 8,
  MERGE: 9,
  NOTICE: 10,
  BOT: 11,
  VIDEO_CALL: 12,
  AUDIO_CALL: 13,
  MIXED: 14,
  AIT: 15,
  REPLY: 16,
  AI: 17,
  LOCATION: 18,
} as const
export type MsgEnum = (typeof MsgEnum)[keyof typeof MsgEnum]

/** Room types of a conversation record. */
export const RoomTypeEnum = { GROUP: 1, SINGLE: 2 } as const

/** Where a message stands in this window. */
export type MessageStatus = 'pending' | 'sending' | 'success' | 'failed'

export interface MessageMark {
  count: number
  userMarked: boolean
}

export interface FromUser {
  uid: string
  nickname?: string | null
  username?: string
  avatar?: string
  locPlace?: string
}

export interface MessageBody {
  content?: string
  url?: string
  fileName?: string
  size?: number
  width?: number
  height?: number
  second?: number
  thumbnailPath?: string
  localPath?: string
  replyMsgId?: string
  reply?: { body?: string; id?: string; username?: string; type?: number }
  [key: string]: unknown
}

export interface Message {
  id: string
  roomId: string
  type: number
  body: MessageBody | null
  sendTime: number
  messageMarks?: Record<string, MessageMark> | null
  status?: MessageStatus
}

/** A message record (the shape of the message commands' answers). */
export interface MessageRecord {
  createId?: string | null
  createTime?: number | null
  updateId?: string | null
  updateTime?: number | null
  fromUser: FromUser
  message: Message
  oldMsgId?: string | null
  timeBlock?: number | null
  sendTime?: number
  loading?: boolean
  /** The id under which the record first entered this window; stays when a send re-keys it. */
  clientKey?: string
}

/** One conversation of the list (a contact record of list_contacts_command). */
export interface SessionItem {
  id: string
  detailId: string
  roomId: string
  type?: number | null
  hotFlag?: number | null
  top?: boolean | null
  account?: string | null
  operate?: number | null
  remark?: string | null
  myName?: string | null
  muteNotification?: number | null
  hide?: boolean | null
  activeTime?: number | null
  shield?: boolean | null
  avatar?: string | null
  name?: string | null
  text?: string | null
  unreadCount?: number | null
  createTime?: number | null
  updateTime?: number | null
}

/** A room member as get_room_members answers it. */
export interface RoomMember {
  id: string
  roomId?: string | null
  uid?: string | null
  account?: string | null
  myName?: string | null
  activeStatus?: number | null
  roleId?: number | null
  locPlace?: string | null
  lastOptTime?: number
  createTime?: number | null
  name: string
  avatar?: string | null
  userStateId?: string | null
}

/** A page of page_msg. */
export interface MessagePage {
  cursor: string
  isLast: boolean
  list: MessageRecord[] | null
  total?: number
}
