// The rules behind friends, requests, members and announcements, kept apart from the views so
// they can be checked on their own.

/** Member roles: owner, administrator, member. */
export const Role = Object.freeze({ OWNER: 1, ADMIN: 2, MEMBER: 3 })

/** Presence as an avatar shows it. */
export type Presence = 'online' | 'busy' | 'leave' | 'dnd' | 'invisible' | 'offline'

const STATE_PRESENCE: Record<string, Presence> = {
  '1': 'online',
  '2': 'busy',
  '3': 'leave',
  '4': 'dnd',
  '5': 'invisible',
  '6': 'offline',
}

/**
 * What an avatar shows of someone: offline when the server reports them offline (the server
 * already reports hidden states as offline to others), else the state they chose.
 */
export function presenceOf(activeStatus: unknown, userStateId?: unknown): Presence {
  if (Number(activeStatus) !== 1) return 'offline'
  // Only the user's own record can be online and hidden at once: the server hides it from others.
  return STATE_PRESENCE[String(userStateId ?? '1')] ?? 'online'
}

/** Whether a person counts as online in counts (hidden states do not). */
export function countsOnline(activeStatus: unknown, userStateId?: unknown): boolean {
  const p = presenceOf(activeStatus, userStateId)
  return p !== 'offline' && p !== 'invisible'
}

export function onlineCount(people: readonly { activeStatus?: unknown; userStateId?: unknown }[]): number {
  let n = 0
  for (const p of people) if (countsOnline(p.activeStatus, p.userStateId)) n++
  return n
}

/** Owners and administrators publish announcements and change the group. */
export function canManage(roleId: unknown): boolean {
  const r = Number(roleId)
  return r === Role.OWNER || r === Role.ADMIN
}

export const canPublish = canManage

/** Whether someone of role `mine` may remove a member of role `theirs` (never oneself). */
export function canRemove(mine: unknown, theirs: unknown, self: boolean): boolean {
  if (self) return false
  const m = Number(mine)
  const t = Number(theirs)
  if (m === Role.OWNER) return t !== Role.OWNER
  if (m === Role.ADMIN) return t === Role.MEMBER
  return false
}

/** Only the owner names and revokes administrators, never for itself. */
export function canSetAdmin(mine: unknown, theirs: unknown): boolean {
  return Number(mine) === Role.OWNER && Number(theirs) !== Role.OWNER
}

/** A request notice as the server lists it. */
export interface RequestNotice {
  id: string
  applyId?: string | null
  type: number
  /** 1 someone asks you, 2 your request was agreed, 3 refused, 4 invited into a group, 5 removed from one. */
  eventType: number
  senderId: string
  senderName?: string
  senderAccount?: string
  senderAvatar?: string
  roomId?: string | null
  roomName?: string | null
  roomAvatar?: string | null
  content?: string
  /** The request's state: 0 waiting, 1 agreed, 2 refused; null for notices without one. */
  status?: number | null
  isRead?: boolean
  createTime?: number
}

export function unreadNotices(list: readonly RequestNotice[]): number {
  return list.filter((n) => !n.isRead).length
}

/** Only a request addressed to the user that still waits can be answered. */
export function canAnswer(notice: RequestNotice): boolean {
  return notice.eventType === 1 && Number(notice.status) === 0 && !!notice.applyId
}

/** Adds a page of notices to a list, newest first, each notice once (a reload replaces it). */
export function mergeNotices(known: readonly RequestNotice[], page: readonly RequestNotice[]): RequestNotice[] {
  const byId = new Map<string, RequestNotice>()
  for (const n of known) byId.set(String(n.id), n)
  for (const n of page) byId.set(String(n.id), n)
  return [...byId.values()].sort((a, b) => (b.createTime ?? 0) - (a.createTime ?? 0) || Number(b.id) - Number(a.id))
}

/** Case-insensitive match of a keyword in any of the texts. */
export function matches(keyword: string, ...texts: unknown[]): boolean {
  const k = keyword.trim().toLowerCase()
  if (!k) return true
  return texts.some((t) => t !== null && t !== undefined && String(t).toLowerCase().includes(k))
}

/** Why a password is too weak, null when it is strong enough (the server checks the same). */
export function passwordWeakness(password: string): 'short' | 'long' | 'classes' | null {
  if (password.length < 8) return 'short'
  if (password.length > 64) return 'long'
  let classes = 0
  if (/[a-z]/.test(password)) classes++
  if (/[A-Z]/.test(password)) classes++
  if (/[0-9]/.test(password)) classes++
  if (/[^a-zA-Z0-9]/.test(password)) classes++
  return classes >= 3 ? null : 'classes'
}

export function isEmail(text: string): boolean {
  return /^[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+$/.test(text.trim())
}
