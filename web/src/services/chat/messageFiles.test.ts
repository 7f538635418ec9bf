import { beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { useUserStore } from '@/stores/user'
import { setAppDataDir } from './localFiles'
import { localFileOf } from './messageFiles'
import { MsgEnum, type MessageRecord } from './types'

beforeEach(() => {
  setActivePinia(createPinia())
  useUserStore().update({ uid: '10001', name: 'a', account: 'a' })
  setAppDataDir('/data')
})

const rec = (type: number, body: Record<string, unknown>): MessageRecord => ({
  fromUser: { uid: '1' },
  message: { id: '1', roomId: '2', type, body, sendTime: 0 },
})
const done = (path: string) => ({ isDownloaded: true, status: 'completed' as const, progress: 100, localPath: path, absolutePath: path, nativePath: path, displayPath: path, error: '' })

describe('localFileOf', () => {
  it.each<[string, MessageRecord, Record<string, ReturnType<typeof done>>, string | null]>([
    ['a completed download of the address', rec(MsgEnum.FILE, { url: 'http://x/f.pdf' }), { 'http://x/f.pdf': done('/data/userData/10001/2/f.pdf') }, '/data/userData/10001/2/f.pdf'],
    ['a download that is not finished', rec(MsgEnum.FILE, { url: 'http://x/f.pdf' }), { 'http://x/f.pdf': { ...done('/data/userData/10001/2/f.pdf'), isDownloaded: false } }, null],
    ['a recorded download of the message', rec(MsgEnum.FILE, { url: 'u', localPath: '/data/userData/10001/2/f.pdf' }), {}, '/data/userData/10001/2/f.pdf'],
    ['a path outside the user folder that a body names', rec(MsgEnum.FILE, { url: 'u', localPath: '/etc/passwd' }), {}, null],
    ['a path that climbs out of the user folder', rec(MsgEnum.FILE, { url: 'u', localPath: '/data/userData/10001/../../.config/autostart/x.desktop' }), {}, null],
    ['another user folder', rec(MsgEnum.FILE, { url: 'u', localPath: '/data/userData/10002/2/f.pdf' }), {}, null],
    ['a cached picture', rec(MsgEnum.IMAGE, { url: 'u', thumbnailPath: '/data/userData/10001/2/thumbnails/a.png' }), {}, '/data/userData/10001/2/thumbnails/a.png'],
  ])('%s', (_name, record, downloads, expected) => {
    expect(localFileOf(record, downloads)?.path ?? null).toBe(expected)
  })
})
