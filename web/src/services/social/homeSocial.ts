// The main window's part of what other windows ask of it: open a conversation, open the profile
// editor, reload or clear a room's announcements. Also the request lists on start.
import type { Router } from 'vue-router'
import { isDesktopApp, listen } from '@/bridge'
import { useAnnouncementStore } from '@/stores/announcement'
import { useContactStore } from '@/stores/contacts'
import { useGlobalStore } from '@/stores/global'
import { useSocialStore } from '@/stores/social'
import { openConversation } from './open'

type Dict = Record<string, unknown>

export async function installSocialWindowEvents(router: Router): Promise<() => void> {
  const contacts = useContactStore()
  void Promise.allSettled([contacts.requestNoticePage(1), contacts.requestNoticePage(2)])
  if (!isDesktopApp()) return () => {}
  const offs = await Promise.all([
    listen<Dict>('search_to_msg', (e) => {
      const roomType = Number(e.payload?.roomType) === 1 ? 1 : 2
      void openConversation(router, String(e.payload?.uid ?? ''), roomType)
    }, { target: 'home' }),
    listen('open_edit_info', () => {
      useSocialStore().profileOpen = true
    }, { target: 'home' }),
    listen<Dict>('announcementUpdated', (e) => {
      const roomId = useGlobalStore().currentSessionRoomId
      if (e.payload?.hasAnnouncements && roomId) void useAnnouncementStore().load(roomId)
    }, { target: 'home' }),
    listen('announcementClear', () => {
      const roomId = useGlobalStore().currentSessionRoomId
      if (roomId) useAnnouncementStore().byRoom[roomId] = []
    }, { target: 'home' }),
  ])
  return () => {
    for (const off of offs) void off()
  }
}
