// Saving the user's own name in a group: the native cache first (which needs the room's members
// synced once in this window), then the server, then the stores.
import { invokeSilently, NativeCommand } from '@/bridge'
import { socialApi } from './api'
import { useChatStore } from '@/stores/chat'
import { useGroupStore } from '@/stores/group'
import { useUserStore } from '@/stores/user'

const synced = new Set<string>()

async function sync(roomId: string): Promise<boolean> {
  const members = await invokeSilently(NativeCommand.GET_ROOM_MEMBERS, { roomId, room_id: roomId })
  if (members === null) return false
  synced.add(roomId)
  return true
}

export async function persistMyRoomInfo(info: { roomId: string; myName: string; remark: string }): Promise<void> {
  const { roomId, myName, remark } = info
  if (!synced.has(roomId)) await sync(roomId)
  const myRoomInfo = { id: roomId, myName, remark }
  let saved = await invokeSilently(NativeCommand.UPDATE_MY_ROOM_INFO, { myRoomInfo })
  if (saved === null) {
    synced.delete(roomId)
    if (await sync(roomId)) saved = await invokeSilently(NativeCommand.UPDATE_MY_ROOM_INFO, { myRoomInfo })
  }
  await socialApi.updateMyRoomInfo(roomId, myName, remark)
  const group = useGroupStore()
  const uid = String(useUserStore().userInfo.uid ?? '')
  const members = group.userListMap[roomId]
  const at = members?.findIndex((m) => String(m.uid) === uid) ?? -1
  if (members && at >= 0) members[at] = { ...members[at]!, myName }
  const detail = group.detail(roomId)
  if (detail) {
    detail.myName = myName
    detail.remark = remark
  }
  const session = useChatStore().session(roomId)
  if (session) session.remark = remark
}

/** For tests: forget which rooms were synced. */
export function resetMyRoomInfoSync(): void {
  synced.clear()
}
