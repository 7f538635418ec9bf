import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { FakeBridge } from '@/bridge/testing/fakeBridge'
import { setMessageBar } from '@/services/messageBar'
import {
  createModalWindow,
  createWebviewWindow,
  openAnnouncementWindow,
  openMultiMsgWindow,
  openWindow,
  openIncomingCall,
  openVideoViewer,
  resizeWindow,
  startRtcCall,
} from './useAppWindows'
import { simulatedWorld } from '@/stores/testing/windows'
import { useChatStore } from '@/stores/chat'
import { useGlobalStore } from '@/stores/global'
import { useFileDownloadStore } from '@/stores/fileDownload'
import { useVideoViewerStore } from '@/stores/videoViewer'
import { windowBridge } from './testing/windowBridge'

const shown: string[] = []
beforeEach(() => {
  shown.length = 0
  setMessageBar({ error: (t) => shown.push(t), warning: (t) => shown.push(t), success: () => {}, info: () => {} })
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(() => {
  FakeBridge.uninstall()
  setMessageBar(null)
  vi.restoreAllMocks()
})

describe('window factory', () => {
  it('creates an ordinary window hidden, clamped, and closes the named window once created', async () => {
    const { bridge, windows } = windowBridge({ login: { visible: true } })
    await createWebviewWindow('Veko', 'home', 960, 720, 'login', true, 330, 480)
    expect(bridge.callsOf('plugin:window|create')[0]!.args.options).toEqual({
      title: 'Veko',
      url: '/home',
      fullscreen: false,
      resizable: true,
      center: true,
      width: 960,
      height: 720,
      minHeight: 480,
      minWidth: 330,
      skipTaskbar: false,
      decorations: false,
      transparent: true,
      visible: false,
      dragDropEnabled: true,
      label: 'home',
    })
    expect([...windows.keys()]).toEqual(['home'])
  })

  it('brings an existing window to the front instead of making a second one', async () => {
    const { bridge, windows } = windowBridge({ settings: { visible: false, minimized: true } })
    await openWindow('settings')
    expect(windows.get('settings')).toEqual({ visible: true, minimized: false })
    expect(bridge.callsOf('plugin:window|set_focus').at(-1)!.args).toEqual({ label: 'settings' })
  })

  it('opens catalogue windows with their size, minimum and clamping', async () => {
    const { bridge } = windowBridge()
    await openWindow('robot')
    await openWindow('update')
    const [robot, update] = bridge.callsOf('plugin:window|create').map((c) => c.args.options as Record<string, unknown>)
    expect(robot).toMatchObject({ width: 1334, height: 736, minWidth: 1240, minHeight: 495, resizable: true, visible: false })
    expect(update).toMatchObject({ width: 490, height: 335, resizable: false, visible: true })
  })

  it('opens a dialog with its parent and payload, and asks for attention when it exists', async () => {
    const { bridge } = windowBridge({ login: {} })
    await openWindow('modalRemoteLogin', { payload: { ip: '10.0.0.8' } })
    expect(bridge.callsOf('plugin:window|create')[0]!.args.options).toMatchObject({
      label: 'modal-remoteLogin',
      url: '/modal-remoteLogin',
      width: 350,
      height: 310,
      minWidth: 350,
      minHeight: 310,
      parent: 'login',
      minimizable: false,
      visible: false,
    })
    expect(bridge.callsOf('push_window_payload')[0]!.args).toEqual({ label: 'modal-remoteLogin', payload: { ip: '10.0.0.8' } })

    await createModalWindow('异地登录提醒', 'modal-remoteLogin', 350, 310, 'login')
    expect(bridge.callsOf('plugin:window|create')).toHaveLength(1)
    expect(bridge.callsOf('plugin:window|request_user_attention')[0]!.args).toEqual({ label: 'modal-remoteLogin', value: 1 })
  })

  it('a failing dialog shows which window failed and enables its parent again', async () => {
    const { bridge } = windowBridge()
    bridge.on('plugin:window|create', () => {
      throw 'no display'
    })
    await createModalWindow('服务协议', 'modal-serviceAgreement', 600, 600, 'login')
    expect(shown).toEqual(['创建服务协议窗口失败'])
    expect(bridge.callsOf('plugin:window|set_enabled')[0]!.args).toEqual({ label: 'login', value: true })
  })

  it('opens item windows under labels that carry the item', async () => {
    const { bridge } = windowBridge({ home: {} })
    await openMultiMsgWindow('123', ['7', '8'])
    await openAnnouncementWindow('42', 0)
    const [multi, announ] = bridge.callsOf('plugin:window|create').map((c) => c.args.options as Record<string, unknown>)
    expect(multi).toMatchObject({ label: 'multiMsg123', url: '/multiMsg?key=multiMsg123', title: '聊天记录', minWidth: 600, minHeight: 400 })
    expect(bridge.callsOf('push_window_payload')[0]!.args).toEqual({ label: 'multiMsg123', payload: ['7', '8'] })
    expect(announ).toMatchObject({ label: 'announList/42/0', url: '/announList/42/0', title: '新增群公告', width: 420, height: 620 })
  })

  it('resizes within the monitor', async () => {
    const { bridge } = windowBridge({ home: {} })
    await resizeWindow('home', 2000, 310)
    expect(bridge.callsOf('plugin:window|set_size')[0]!.args).toEqual({ label: 'home', value: { width: 1334, height: 310 } })
  })
})

describe('calls', () => {
  it.each([
    ['no conversation', '', [], '当前会话尚未准备好'],
    ['a group', '30001', [{ roomId: '30001', type: 1, detailId: '30001' }], '群聊暂不支持音视频通话'],
    ['no peer', '20001', [{ roomId: '20001', type: 2, detailId: '' }], '无法获取对方用户信息'],
  ])('%s is refused', async (_, roomId, sessions, text) => {
    const { bridge } = windowBridge()
    simulatedWorld().openWindow()
    useGlobalStore().updateCurrentSessionRoomId(roomId)
    useChatStore().sessionList = sessions as never
    await startRtcCall(2)
    expect(shown).toEqual([text])
    expect(bridge.callsOf('plugin:window|create')).toEqual([])
  })

  it('opens the call window for the peer of a one-to-one conversation', async () => {
    const { bridge } = windowBridge()
    simulatedWorld().openWindow()
    useGlobalStore().updateCurrentSessionRoomId('20001')
    useChatStore().sessionList = [{ roomId: '20001', type: 2, detailId: '10002' }] as never
    await startRtcCall(1)
    expect(bridge.callsOf('plugin:window|create')[0]!.args.options).toMatchObject({
      label: 'rtcCall',
      title: '语音通话',
      url: '/rtcCall?remoteUserId=10002&roomId=20001&callType=1&isIncoming=false',
      width: 500,
      height: 650,
    })
  })
})

describe('calls from a contact card', () => {
  it("calls the card's friend in their own room, whatever conversation is open", async () => {
    const { bridge } = windowBridge()
    simulatedWorld().openWindow()
    useGlobalStore().updateCurrentSessionRoomId('30001')
    useChatStore().sessionList = [{ roomId: '30001', type: 1, detailId: '30001' }] as never
    await startRtcCall(2, { roomId: '20002', peerUid: '10003', group: false })
    expect(shown).toEqual([])
    expect(bridge.callsOf('plugin:window|create')[0]!.args.options).toMatchObject({
      url: '/rtcCall?remoteUserId=10003&roomId=20002&callType=2&isIncoming=false',
    })
  })

  it.each([
    ['a group', { roomId: '30001', peerUid: '', group: true }, '群聊暂不支持音视频通话'],
    ['a friend without a known room', { roomId: '', peerUid: '10003', group: false }, '当前会话尚未准备好'],
  ])('%s is refused', async (_, target, text) => {
    const { bridge } = windowBridge()
    simulatedWorld().openWindow()
    useGlobalStore().updateCurrentSessionRoomId('20001')
    useChatStore().sessionList = [{ roomId: '20001', type: 2, detailId: '10002' }] as never
    await startRtcCall(1, target)
    expect(shown).toEqual([text])
    expect(bridge.callsOf('plugin:window|create')).toEqual([])
  })
})

describe('incoming calls', () => {
  it.each([
    ['rings for the caller', '10003', '20001', [{ roomId: '20001', type: 2, detailId: '10002' }], '10003'],
    ['falls back to the peer of the current conversation', '', '20001', [{ roomId: '20001', type: 2, detailId: '10002' }], '10002'],
    ['is ignored without a caller or a conversation', '', '', [], null],
    ['is ignored when the current conversation is a group', '', '30001', [{ roomId: '30001', type: 1, detailId: '30001' }], null],
  ])('%s', async (_, caller, roomId, sessions, remote) => {
    const { bridge } = windowBridge()
    simulatedWorld().openWindow()
    useGlobalStore().updateCurrentSessionRoomId(roomId)
    useChatStore().sessionList = sessions as never
    const warn = vi.mocked(console.warn)
    await openIncomingCall(caller, 2)
    const created = bridge.callsOf('plugin:window|create')
    if (remote === null) {
      expect(created).toEqual([])
      expect(warn).toHaveBeenCalledWith('[App] 当前会话尚未就绪或无法解析对端用户，忽略通话事件')
      return
    }
    expect(created[0]!.args.options).toMatchObject({
      label: 'rtcCall',
      title: '视频通话',
      url: `/rtcCall?remoteUserId=${remote}&roomId=${roomId}&callType=2&isIncoming=true`,
      width: 360,
      height: 90,
    })
  })

  it("rings in the call's own room, not the conversation that happens to be open", async () => {
    const { bridge } = windowBridge()
    simulatedWorld().openWindow()
    useGlobalStore().updateCurrentSessionRoomId('20002')
    await openIncomingCall('10002', 1, '20001')
    const url = bridge.callsOf('plugin:window|create')[0]!.args.options as { url: string }
    expect(url).toMatchObject({ url: '/rtcCall?remoteUserId=10002&roomId=20001&callType=1&isIncoming=true' })
  })
})

describe('video viewer', () => {
  function roomWithVideos() {
    simulatedWorld().openWindow()
    useGlobalStore().updateCurrentSessionRoomId('20001')
    const record = (id: string, type: number, url: string) => ({
      fromUser: { uid: '10002' },
      message: { id, roomId: '20001', sendTime: Number(id), type, body: { url }, messageMarks: {} },
    })
    useChatStore().messageMap = {
      '20001': { '1': record('1', 6, 'http://files/a.mp4'), '2': record('2', 3, 'http://files/p.png'), '3': record('3', 6, 'http://files/b.mp4') },
    } as never
    useFileDownloadStore().downloads = { 'http://files/b.mp4': { isDownloaded: true, absolutePath: '/data/b.mp4' } } as never
  }

  it.each([
    ['the given list, the clicked video first when missing', ['x.mp4'], 'y.mp4', ['y.mp4', 'x.mp4'], 0],
    ["without a list, the current room's videos, downloaded ones as local files", [], '', ['http://files/a.mp4', '/data/b.mp4'], 1],
  ])('plays %s', async (_, list, current, videos, index) => {
    const { bridge } = windowBridge()
    roomWithVideos()
    await openVideoViewer(list, 1, current)
    expect(useVideoViewerStore().videoList).toEqual(videos)
    expect(useVideoViewerStore().currentIndex).toBe(index)
    expect(bridge.callsOf('plugin:window|create')[0]!.args.options).toMatchObject({ label: 'videoViewer', width: 800, height: 600 })
  })
})
