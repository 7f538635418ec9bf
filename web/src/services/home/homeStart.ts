// The start of the main window: the data of the signed-in user is loaded once per load of the
// window, fully the first time a uid signs in here, incrementally afterwards.
import { reactive } from 'vue'
import { ErrorType, invokeWithErrorHandler, NativeCommand } from '@/bridge'
import { ImUrlEnum } from '@/services/imUrl'
import { imRequest } from '@/services/imRequest'
import { realtimeClient } from '@/services/realtime/client'
import { failureReason, useChatStore } from '@/stores/chat'
import { useCachedStore } from '@/stores/cached'
import { useConfigStore } from '@/stores/config'
import { useContactStore } from '@/stores/contacts'
import { useEmojiStore } from '@/stores/emoji'
import { useGlobalStore } from '@/stores/global'
import { useGroupStore } from '@/stores/group'
import { useInitialSyncStore } from '@/stores/initialSync'
import { useLoginHistoryStore } from '@/stores/loginHistory'
import { useUserStore, type UserInfo } from '@/stores/user'
import { useUserStatusStore, type OnlineState } from '@/stores/userState'
import { resizeWindow } from '@/windows/useAppWindows'
import { RoomTypeEnum } from '@/services/chat/types'
import { LIST_AGAIN_MS } from './homeEvents'

/** Local-storage entries the start removes, so every load starts from the local database. */
export const CLEARED_ON_START = ['chat', 'group', 'contacts', 'feed', 'cached', 'sessionUnread'] as const

export type StartStatus = 'idle' | 'running' | 'done' | 'failed'

/** Where the start of this window stands; the layout shows it. */
export const homeStart = reactive({
  status: 'idle' as StartStatus,
  initialSync: false,
  /** What failed, as the failing step said it. */
  error: '',
})

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage
  } catch {
    return null
  }
}

async function loadEmojiList(): Promise<void> {
  try {
    await useEmojiStore().getEmojiList()
  } catch (error) {
    console.warn('[home] 加载表情列表失败:', error)
  }
}

async function loadConfig(): Promise<void> {
  const config = useConfigStore()
  const saved = storage()?.getItem('config')
  if (saved) {
    try {
      const parsed = JSON.parse(saved) as { config?: Record<string, unknown> | null }
      if (parsed?.config) {
        config.setConfig(parsed.config)
        return
      }
    } catch {
      // An unreadable copy is fetched again.
    }
  }
  config.setConfig(await imRequest<Record<string, unknown> | null>({ url: ImUrlEnum.INIT_CONFIG }))
}

/** The warm-up after the conversation list: members, groups, first pages, badges. */
function warmUpTasks(): Promise<unknown>[] {
  const chat = useChatStore()
  const group = useGroupStore()
  const groups = chat.sessionList.filter((s) => s.type === RoomTypeEnum.GROUP).map((s) => s.roomId)
  return [
    ...groups.map((roomId) => group.getGroupUserList(roomId, true)),
    group.loadGroupDetails(),
    chat.setAllSessionMsgList(20),
    useCachedStore().getBadgeList(),
  ]
}

/** The data initialisation of the signed-in user. A failing step fails it with that step's error. */
export async function init(isInitialSync: boolean): Promise<void> {
  const chat = useChatStore()
  const global = useGlobalStore()
  const user = useUserStore()

  for (const key of CLEARED_ON_START) storage()?.removeItem(key)
  chat.clearAll()
  useGroupStore().clearAll()
  useContactStore().clearAll()
  useCachedStore().clearAll()

  await realtimeClient().initConnect(storage()?.getItem('clientId') ?? '')

  void chat.getSessionList()

  const [states, detail] = await Promise.all([
    imRequest<OnlineState[] | null>({ url: ImUrlEnum.GET_ALL_USER_STATE }),
    imRequest<UserInfo | null>({ url: ImUrlEnum.GET_USER_INFO_DETAIL }),
  ])
  useUserStatusStore().setStateList(Array.isArray(states) ? states : [])
  if (detail) {
    const record: UserInfo = { ...detail, uid: String(detail.uid ?? user.userInfo.uid ?? ''), client: 'PC' }
    user.update(record)
    useLoginHistoryStore().addLoginHistory(record)
  }

  void loadEmojiList()

  await invokeWithErrorHandler(NativeCommand.SAVE_USER_INFO, { userInfo: detail ?? user.userInfo }, {
    customErrorMessage: '保存用户信息失败',
    errorType: ErrorType.Client,
  })

  await loadConfig()

  if (isInitialSync) {
    chat.syncLoading = true
    try {
      await chat.getSessionList()
      if (chat.sessionListError) throw new Error(chat.sessionListError)
      await Promise.all(warmUpTasks())
    } finally {
      chat.syncLoading = false
    }
  } else {
    await chat.getSessionList()
    const results = await Promise.allSettled(warmUpTasks())
    for (const r of results) if (r.status === 'rejected') console.warn('[useLogin] 增量预热任务失败', r.reason)
  }

  storage()?.removeItem('wsLogin')
  global.setTrayMenuShow(true)
  await resizeWindow('tray', 130, 356).catch((error) => console.warn('[home] 调整托盘窗口失败:', error))
}

let running: Promise<void> | null = null

/**
 * Runs the start once per load (a second caller shares the running one). A first sync marks the
 * uid synced only when it succeeds; its failure is rethrown, a later one only logged.
 */
export function startHome(): Promise<void> {
  if (running) return running
  const uid = String(useUserStore().userInfo.uid ?? '')
  const synced = useInitialSyncStore()
  const isInitialSync = !synced.isSynced(uid)
  homeStart.status = 'running'
  homeStart.initialSync = isInitialSync
  homeStart.error = ''
  running = init(isInitialSync).then(
    () => {
      const signedIn = String(useUserStore().userInfo.uid ?? uid)
      if (signedIn) synced.markSynced(signedIn)
      homeStart.status = 'done'
    },
    (error) => {
      homeStart.status = 'failed'
      homeStart.error = failureReason(error)
      if (isInitialSync) {
        console.error('[layout] 首次同步数据失败:', error)
        throw error
      }
      console.error('[layout] 增量数据同步失败:', error)
    },
  )
  return running
}

/**
 * The main window's start as its layout begins it: the data initialisation, and whether this is
 * the uid's first synchronisation (not yet marked, no conversation to show), which the overlay
 * covers. The start has already emptied the list another account may have left behind.
 */
export function beginHome(): { firstSync: boolean; initEnded: Promise<void> } {
  const initEnded = startHome().catch(() => {})
  return { firstSync: homeStart.initialSync && useChatStore().sessionList.length === 0, initEnded }
}

/** Starts again after a failure (the retry the window offers). */
export function retryHome(): Promise<void> {
  running = null
  return startHome()
}

let resyncing = false
// What arrived while offline is in the list only once the cache's background refresh is in.
let listAgain: ReturnType<typeof setTimeout> | undefined

/** After a reconnection: the list, the members of the current group, the open room and the badge again. */
export async function resyncAfterReconnect(): Promise<void> {
  const chat = useChatStore()
  if (resyncing || chat.syncLoading) return
  resyncing = true
  chat.syncLoading = true
  try {
    await chat.getSessionList()
    const global = useGlobalStore()
    const group = useGroupStore()
    const current = global.currentSessionRoomId
    const target = current && chat.isGroup(current) ? current : chat.sessionList.find((s) => s.type === RoomTypeEnum.GROUP)?.roomId
    if (target) await group.getGroupUserList(target, true)
    if (current) {
      await chat.fetchCurrentRoomRemoteOnce(20).catch((error) => console.warn('[home] 重连后刷新消息失败:', error))
      if ((chat.session(current)?.unreadCount ?? 0) > 0) chat.markSessionRead(current)
    }
    chat.refreshBadge()
  } finally {
    chat.syncLoading = false
    resyncing = false
  }
  clearTimeout(listAgain)
  listAgain = setTimeout(() => {
    chat
      .getSessionList()
      .then(() => chat.refreshBadge())
      .catch((error) => console.warn('[home] 重连后刷新会话列表失败:', error))
  }, LIST_AGAIN_MS)
}
