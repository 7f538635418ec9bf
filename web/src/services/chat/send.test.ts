import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { FakeBridge } from '@/bridge/testing/fakeBridge'
import { useChatStore } from '@/stores/chat'
import { useConfigStore } from '@/stores/config'
import { useGlobalStore } from '@/stores/global'
import { useUserStore } from '@/stores/user'
import { resetStorageProvider } from '@/services/upload'
import { setAppDataDir } from './localFiles'
import {
  checkImage,
  checkVideo,
  isImageAddress,
  locationBody,
  MAX_FILE_BYTES,
  MAX_IMAGE_BYTES,
  planBatch,
  retrySend,
  sendComposed,
  sendFile,
  sendLocation,
  TEXTS,
  uploadProgress,
  type UploadRecord,
} from './send'
import { MsgEnum, type MessageRecord } from './types'

vi.mock('@/services/messageBar', () => {
  const bar = { warning: vi.fn(), error: vi.fn(), success: vi.fn(), info: vi.fn() }
  return { messageBar: () => bar }
})

describe('limits', () => {
  it.each([
    ['a.png', MAX_IMAGE_BYTES, null],
    ['a.PNG', MAX_IMAGE_BYTES + 1, TEXTS.imageSize],
    ['a.webp', 1, null],
    ['a.jpeg', 1, null],
    ['a.gif', 1, TEXTS.imageType],
    ['a.svg', 1, TEXTS.imageType],
    ['png', 1, TEXTS.imageType],
  ])('image %s of %i bytes → %s', (name, size, expected) => {
    expect(checkImage(name, size)).toBe(expected)
  })

  it.each([
    ['v.MP4', 50 * 1024 * 1024, null],
    ['v.mov', 50 * 1024 * 1024 + 1, TEXTS.videoSize],
    ['v.mkv', 1, TEXTS.videoType],
  ])('video %s of %i bytes → %s', (name, size, expected) => {
    expect(checkVideo(name, size)).toBe(expected)
  })

  it.each([
    ['https://x.test/a.GIF', true],
    ['http://x.test/a.webp', true],
    ['https://x.test/a.gif?w=1', true],
    ['https://x.test/a.bmp', false],
    ['ftp://x.test/a.png', false],
    ['a.png', false],
  ])('image address %s → %s', (text, expected) => {
    expect(isImageAddress(text)).toBe(expected)
  })

  it('location: JSON with latitude, longitude and address; precision and time filled in', () => {
    expect(locationBody('{nope')).toBe(TEXTS.locationJson)
    expect(locationBody('{"latitude":1,"longitude":2}')).toBe(TEXTS.locationFields)
    expect(locationBody('{"latitude":0,"longitude":0,"address":"赤道"}', 7)).toEqual({
      latitude: 0,
      longitude: 0,
      address: '赤道',
      precision: '高精度',
      timestamp: 7,
    })
  })

  const rec = (name: string, size = 1): UploadRecord => ({ kind: 'path', path: `/p/${name}`, name, size, type: '' })
  it('a batch of more than five is refused whole; oversized files are skipped by name', () => {
    expect(planBatch([1, 2, 3, 4, 5, 6].map((n) => rec(`${n}.txt`)))).toEqual({ accepted: [], warnings: [TEXTS.batch] })
    const plan = planBatch([rec('ok.txt'), rec('big.iso', MAX_FILE_BYTES + 1), rec('ok2.png')])
    expect(plan.accepted.map((r) => r.name)).toEqual(['ok.txt', 'ok2.png'])
    expect(plan.warnings).toEqual(['文件 big.iso 超过 500MB，已跳过'])
    expect(TEXTS.batch).toBe('一次性只能上传 5 个文件或图片')
  })
})

describe('sending', () => {
  let bridge: FakeBridge
  let uploadFails: boolean

  beforeEach(() => {
    bridge = new FakeBridge('home').install()
    uploadFails = true
    bridge.on('im_request_command', (a) => (a.url === 'storageProvider' ? { provider: 'qiniu' } : a.url === 'getQiniuToken' ? { token: 't', domain: 'http://oss' } : null))
    bridge.on('plugin:fs|stat', () => ({ size: 3 }))
    bridge.on('plugin:log|log', () => null)
    bridge.on('save_msg', () => null)
    bridge.on('qiniu_upload_resumable', (a) => {
      bridge.channelSender(a.onProgress)({ progressTotal: 1, total: 2 })
      return uploadFails ? Promise.reject('network down') : 'chat/k.txt'
    })
    bridge.on('send_msg', (a) => {
      const data = a.data as { id: string; roomId: string; msgType: number; body: unknown }
      const record = { fromUser: { uid: '10001' }, message: { id: '100000000099', roomId: data.roomId, type: data.msgType, body: data.body, sendTime: 1 }, oldMsgId: data.id }
      bridge.channelSender(a.successChannel)(record)
      return null
    })
    setActivePinia(createPinia())
    useUserStore().update({ uid: '10001', name: '王小丽', account: 'alice' })
    useConfigStore().setConfig({ qiNiu: { ossDomain: 'http://oss' } })
    useGlobalStore().updateCurrentSessionRoomId('20001')
    setAppDataDir('/data')
    resetStorageProvider()
    vi.spyOn(console, 'error').mockImplementation(() => {})
  })
  afterEach(() => {
    FakeBridge.uninstall()
    vi.restoreAllMocks()
  })

  it.each([MsgEnum.RECALL, MsgEnum.SYSTEM, MsgEnum.MERGE, MsgEnum.NOTICE, MsgEnum.BOT, MsgEnum.MIXED, MsgEnum.AIT, MsgEnum.REPLY, MsgEnum.AI])(
    'type %i cannot be composed',
    async (type) => {
      await expect(sendComposed({ type, body: {} })).rejects.toThrow('暂不支持该类型消息')
      expect(useChatStore().currentMessages).toHaveLength(0)
    },
  )

  it('a failed upload leaves the message failed; the retry uploads again and sends without the local path', async () => {
    const chat = useChatStore()
    await sendFile({ kind: 'path', path: '/data/userData/10001/20001/a.txt', name: 'a.txt', size: 3, type: 'text/plain' }, '20001')
    const [failed] = chat.currentMessages
    expect(failed!.message.status).toBe('failed')
    expect(bridge.callsOf('send_msg')).toHaveLength(0)
    expect(uploadProgress).toEqual({})

    uploadFails = false
    await retrySend(failed!.clientKey!)
    const sent = bridge.callsOf('send_msg')[0]!.args.data as { msgType: number; body: Record<string, unknown> }
    expect(sent.msgType).toBe(MsgEnum.FILE)
    expect(sent.body).toMatchObject({ url: 'http://oss/chat/k.txt', fileName: 'a.txt', size: 3, mimeType: 'text/plain' })
    expect(sent.body).not.toHaveProperty('path')
    expect(sent.body).not.toHaveProperty('localPath')
    expect(bridge.callsOf('qiniu_upload_resumable')).toHaveLength(2)
    expect(chat.currentMessages[0]!.message).toMatchObject({ id: '100000000099', status: 'success' })
    // The sender keeps its copy as the message's local file, in the window and the local database.
    expect(chat.currentMessages[0]!.message.body!.localPath).toBe('/data/userData/10001/20001/a.txt')
    expect((bridge.callsOf('save_msg').pop()!.args.data as MessageRecord).message.body!.localPath).toBe('/data/userData/10001/20001/a.txt')
  })

  it('a reply quotes the target, with a label for a picture, and clears it', async () => {
    const chat = useChatStore()
    const quoted: MessageRecord = { fromUser: { uid: '10002', username: '李博文' }, message: { id: '100000000001', roomId: '20001', type: MsgEnum.IMAGE, body: { url: 'http://oss/p.png' }, sendTime: 1 } }
    chat.putRecords('20001', [quoted])
    chat.setReplyTarget('20001', '100000000001')
    await sendLocation('{"latitude":1,"longitude":2,"address":"A"}', '20001')
    const body = (bridge.callsOf('send_msg')[0]!.args.data as { body: Record<string, unknown> }).body
    expect(body).toMatchObject({ replyMsgId: '100000000001', reply: { body: '[图片]', id: '100000000001', username: '李博文', type: MsgEnum.LOCATION } })
    expect(chat.replyTarget['20001']).toBeUndefined()
  })
})
