// What the menu rules need to know about a message and its room, as reactive state.

import { computed, type ComputedRef, type Ref } from 'vue'
import { localFileOf } from '@/services/chat/messageFiles'
import type { MenuContext } from '@/services/chat/messageMenu'
import type { MessageRecord } from '@/services/chat/types'
import { useFileDownloadStore } from '@/stores/fileDownload'
import { useGroupStore } from '@/stores/group'
import { useUserStore } from '@/stores/user'

export function useMenuContext(record: () => MessageRecord | null, isGroup: boolean, now: Ref<number>): ComputedRef<MenuContext> {
  const user = useUserStore()
  const group = useGroupStore()
  const downloads = useFileDownloadStore()
  return computed(() => {
    const r = record()
    const selfUid = String(user.userInfo.uid ?? '')
    if (!r) return { selfUid, now: now.value, isGroup }
    const roomId = r.message.roomId
    const role = (uid: string) => Number(group.member(roomId, uid)?.roleId ?? 3) || 3
    return {
      selfUid,
      now: now.value,
      isGroup,
      selfRole: isGroup ? role(selfUid) : undefined,
      authorRole: isGroup ? role(String(r.fromUser?.uid ?? '')) : undefined,
      hasLocalFile: !!localFileOf(r, downloads.downloads),
    }
  })
}
