import { defineStore } from 'pinia'
import { ErrorType, invokeWithErrorHandler, NativeCommand } from '@/bridge'
import { ImUrlEnum } from '@/services/imUrl'
import { imRequest } from '@/services/imRequest'
import type { RoomMember } from '@/services/chat/types'
import { useChatStore } from './chat'

// Group members and details, filled by the home window.

export interface GroupDetail {
  roomId: string
  groupName?: string
  avatar?: string
  memberNum?: number
  onlineNum?: number
  roleId?: number
  myName?: string
  remark?: string
  [key: string]: unknown
}

/** Groups asked for at once; the server answers at most this many a page. */
const GROUP_PAGE = 100
const ROLE_ORDER: Record<number, number> = { 1: 0, 2: 1, 3: 2 }
const roleRank = (m: RoomMember) => ROLE_ORDER[Number(m.roleId)] ?? 3

// roomId → uid → the position at which that member was first seen, so a refresh keeps its order.
const firstSeen = new Map<string, Map<string, number>>()

/** Members by role (owner, administrators, members, others), then in the order first seen. */
export function orderMembers(roomId: string, members: readonly RoomMember[]): RoomMember[] {
  let seen = firstSeen.get(roomId)
  if (!seen) firstSeen.set(roomId, (seen = new Map()))
  for (const m of members) {
    const key = String(m.uid ?? m.id)
    if (!seen.has(key)) seen.set(key, seen.size)
  }
  const order = seen
  return [...members].sort(
    (a, b) => roleRank(a) - roleRank(b) || order.get(String(a.uid ?? a.id))! - order.get(String(b.uid ?? b.id))!,
  )
}

export const useGroupStore = defineStore('group', {
  state: () => ({
    /** roomId → member records, ordered by role and first appearance. */
    userListMap: {} as Record<string, RoomMember[]>,
    groupDetails: [] as GroupDetail[],
    /** roomId → members online. */
    onlineCount: {} as Record<string, number>,
  }),
  actions: {
    clearAll() {
      this.userListMap = {}
      this.groupDetails = []
      this.onlineCount = {}
      firstSeen.clear()
    },

    member(roomId: string, uid: string): RoomMember | undefined {
      return this.userListMap[roomId]?.find((m) => String(m.uid) === uid)
    },

    detail(roomId: string): GroupDetail | undefined {
      return this.groupDetails.find((d) => String(d.roomId) === roomId)
    },

    /** A group room's members, from the cache unless forced; [] when the room is not a group or the load fails. */
    async getGroupUserList(roomId: string, forced = false): Promise<RoomMember[]> {
      if (!roomId) {
        console.warn('[group] skip member refresh, invalid room id:', roomId)
        return []
      }
      if (!useChatStore().isGroup(roomId)) {
        console.warn('[group] skip member refresh, room is not group:', roomId)
        return []
      }
      const cached = this.userListMap[roomId]
      if (cached && !forced) return cached
      let list: RoomMember[] | null = null
      try {
        list = await invokeWithErrorHandler<RoomMember[]>(NativeCommand.GET_ROOM_MEMBERS, { roomId, room_id: roomId }, {
          errorType: ErrorType.Network,
        })
      } catch {
        list = null
      }
      if (!Array.isArray(list)) return []
      const ordered = orderMembers(roomId, list)
      this.userListMap[roomId] = ordered
      this.onlineCount[roomId] = ordered.filter((m) => m.activeStatus === 1).length
      return ordered
    },

    /** Refreshes the members of every group room that lists the user. */
    async refreshRoomsOf(uid: string) {
      const rooms = Object.entries(this.userListMap)
        .filter(([, members]) => members.some((m) => String(m.uid) === uid))
        .map(([roomId]) => roomId)
      await Promise.allSettled(rooms.map((roomId) => this.getGroupUserList(roomId, true)))
    },

    /** The user's group rooms ("groupList"). */
    /** Every group of the user, page by page ("groupList"). */
    async loadGroupDetails() {
      const all: GroupDetail[] = []
      for (let current = 1; current <= 1000; current++) {
        const page = await imRequest<{ records?: Record<string, unknown>[]; total?: unknown } | null>({
          url: ImUrlEnum.GROUP_LIST,
          params: { current, size: GROUP_PAGE },
        })
        const records = Array.isArray(page?.records) ? page.records : []
        for (const r of records) all.push({ ...r, roomId: String(r.roomId ?? ''), groupName: String(r.roomName ?? r.groupName ?? '') } as GroupDetail)
        const total = Number(page?.total)
        if (records.length < GROUP_PAGE || (total > 0 && all.length >= total)) break
      }
      this.groupDetails = all
    },

    setRole(roomId: string, uids: readonly (string | number)[], roleId: number) {
      const members = this.userListMap[roomId]
      if (!members) return
      const set = new Set(uids.map(String))
      this.userListMap[roomId] = orderMembers(
        roomId,
        members.map((m) => (set.has(String(m.uid)) ? { ...m, roleId } : m)),
      )
    },

    removeRoom(roomId: string) {
      delete this.userListMap[roomId]
      delete this.onlineCount[roomId]
      this.groupDetails = this.groupDetails.filter((d) => String(d.roomId) !== roomId)
      firstSeen.delete(roomId)
    },
  },
  share: true,
})
