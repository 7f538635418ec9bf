import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { FakeBridge } from '@/bridge/testing/fakeBridge'
import { useChatStore } from '@/stores/chat'
import { useUserStore } from '@/stores/user'
import { downloadMessageFile, emojiCopies, openLocalFile, prefetchEmojis, revealLocalFile, setAppDataDir, vouchedPath } from './localFiles'
import { md5Hex } from '@/services/md5'

let bridge: FakeBridge
let files: Map<string, string>

beforeEach(() => {
  bridge = new FakeBridge('home').install()
  files = new Map()
  bridge.on('plugin:fs|mkdir', () => null)
  bridge.on('plugin:fs|exists', (a) => files.has(String(a.path)))
  bridge.on('plugin:fs|write_file', (a) => void files.set(String(a.path), atob(String(a.data))))
  bridge.on('plugin:opener|open_path', () => null)
  bridge.on('plugin:opener|reveal_item_in_dir', () => null)
  bridge.on('plugin:log|log', () => null)
  bridge.on('save_msg', () => null)
  setActivePinia(createPinia())
  useUserStore().update({ uid: '10001', name: 'a', account: 'alice' })
  setAppDataDir('/data/veko/')
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.stubGlobal('fetch', async () => new Response('payload', { headers: { 'content-length': '7' } }))
})
afterEach(() => {
  FakeBridge.uninstall()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

describe('local paths the page trusts', () => {
  it.each([
    ['/data/veko/userData/10001/20001/thumbnails/a.jpg', true],
    ['/data/veko/userData/10002/20001/a.jpg', false],
    ['/data/veko/userData/10001/../../../etc/passwd', false],
    ['/home/alice/.ssh/id_rsa', false],
    [42, false],
  ])('%s → %s', (path, ok) => {
    expect(vouchedPath(path) !== '').toBe(ok)
  })
})

describe('downloaded files', () => {
  it('a peer file with a climbing name lands in the room folder under a safe name and is revealed, not opened', async () => {
    const chat = useChatStore()
    chat.putRecords('20001', [{ fromUser: { uid: '10002' }, message: { id: '900', roomId: '20001', type: 4, sendTime: 1, body: { url: 'http://oss/x', fileName: '../../.config/autostart/x.desktop' } } }])
    const path = await downloadMessageFile('20001', '900', 'http://oss/x', '../../.config/autostart/x.desktop')
    expect(path).toBe('/data/veko/userData/10001/20001/x.desktop')
    expect(files.get(path)).toBe('payload')
    expect(chat.findMessage('900', '20001')!.message.body!.localPath).toBe(path)
    expect(bridge.callsOf('save_msg')).toHaveLength(1)

    expect(await openLocalFile(path)).toBe('revealed')
    expect(bridge.callsOf('plugin:opener|open_path')).toHaveLength(0)
    expect(bridge.callsOf('plugin:opener|reveal_item_in_dir')[0]!.args).toEqual({ path })
  })

  it('a document opens; an existing copy is not downloaded again', async () => {
    files.set('/data/veko/userData/10001/20001/report.pdf', 'old')
    const fetchSpy = vi.fn()
    vi.stubGlobal('fetch', fetchSpy)
    const path = await downloadMessageFile('20001', '901', 'http://oss/r', 'report.pdf')
    expect(fetchSpy).not.toHaveBeenCalled()
    expect(await openLocalFile(path)).toBe('opened')
  })

  it('nothing outside the user folder is opened or revealed', async () => {
    files.set('/etc/passwd', 'x')
    await expect(openLocalFile('/etc/passwd')).rejects.toThrow('暂时找不到本地文件')
    await expect(revealLocalFile('/etc/passwd')).rejects.toThrow('暂时找不到本地文件')
    expect(bridge.callsOf('plugin:opener|open_path')).toHaveLength(0)
  })

  it('an HTTP failure is reported with its reason', async () => {
    vi.stubGlobal('fetch', async () => new Response('', { status: 404, statusText: 'Not Found' }))
    await expect(downloadMessageFile('20001', '902', 'http://oss/gone', 'a.txt')).rejects.toThrow('文件下载失败: HTTP 404 Not Found')
  })
})

describe('collected emojis', () => {
  it('are fetched once into the user\'s emoji folder, named by their address and, without an extension, their first bytes', async () => {
    const fetchSpy = vi.fn(async (_url: string, _init?: RequestInit) => new Response('GIF89a'))
    vi.stubGlobal('fetch', fetchSpy)
    await Promise.all([prefetchEmojis(['http://oss/e/party', 'http://oss/e/wave.GIF', 'not a url']), prefetchEmojis(['http://oss/e/party'])])
    expect(emojiCopies['http://oss/e/party']).toBe(`/data/veko/userData/10001/emojis/${md5Hex('http://oss/e/party')}.gif`)
    expect(emojiCopies['http://oss/e/wave.GIF']).toMatch(/\/emojis\/[0-9a-f]{32}\.gif$/)
    const whole = fetchSpy.mock.calls.filter(([, init]) => init?.method !== 'HEAD' && !(init?.headers as Record<string, string> | undefined)?.Range)
    expect(whole.map(([url]) => url).sort()).toEqual(['http://oss/e/party', 'http://oss/e/wave.GIF'])
    expect(files.get(emojiCopies['http://oss/e/party']!)).toBe('GIF89a')
  })
})
