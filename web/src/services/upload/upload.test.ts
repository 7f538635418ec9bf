import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { FakeBridge } from '@/bridge/testing/fakeBridge'
import { useConfigStore } from '@/stores/config'
import { useUserStore } from '@/stores/user'
import {
  BLOCK_SIZE,
  doUpload,
  generateHashKey,
  MAX_UPLOAD_BYTES,
  resetStorageProvider,
  storageProvider,
  uploadFile,
  uploadPath,
  UPLOAD_FAILED,
  WRITE_CHUNK_BYTES,
  WRITE_FAILED,
  writeBlob,
} from './index'

let bridge: FakeBridge
let provider: string
let credentialAnswer: Record<string, unknown> | null

const requests = (url: string) => bridge.callsOf('im_request_command').filter((c) => c.args.url === url)

beforeEach(() => {
  bridge = new FakeBridge('home').install()
  provider = 'qiniu'
  credentialAnswer = { token: 'tok', domain: 'http://oss.test/oss', storagePrefix: 'big', region: 'z0' }
  bridge.on('im_request_command', (args) => {
    if (args.url === 'storageProvider') return { provider }
    if (args.url === 'getQiniuToken') return credentialAnswer
    return null
  })
  bridge.on('plugin:log|log', () => null)
  bridge.on('plugin:fs|stat', () => ({ size: 10 }))
  bridge.on('plugin:fs|write_file', () => null)
  bridge.on('plugin:fs|remove', () => null)
  bridge.on('qiniu_upload_resumable', (args) => {
    bridge.channelSender(args.onProgress)(JSON.stringify({ progressTotal: 5, total: 10 }))
    bridge.channelSender(args.onProgress)(JSON.stringify({ progressTotal: 5, total: 10 }))
    return 'chat/alice/abc.png'
  })
  bridge.on('upload_file_put', () => null)
  setActivePinia(createPinia())
  useUserStore().update({ uid: '10001', name: '王小丽', account: 'alice' })
  useConfigStore().setConfig({ qiNiu: { ossDomain: 'http://oss.test/oss/' } })
  resetStorageProvider()
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.spyOn(console, 'info').mockImplementation(() => {})
})
afterEach(() => {
  FakeBridge.uninstall()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

describe('storage provider', () => {
  it('is asked once per window even when uploads start together', async () => {
    provider = 'minio'
    const answers = await Promise.all([storageProvider(), storageProvider(), storageProvider()])
    expect(answers).toEqual(['minio', 'minio', 'minio'])
    expect(await storageProvider()).toBe('minio')
    expect(requests('storageProvider')).toHaveLength(1)
  })

  it.each([
    ['qiniu', 'qiniu'],
    ['minio', 'minio'],
    ['s3', 'default'],
  ])('answer %s means %s; a named provider asks nothing', async (answer, expected) => {
    provider = answer
    expect(await storageProvider()).toBe(expected)
    expect(await storageProvider('qiniu')).toBe('qiniu')
    expect(requests('storageProvider')).toHaveLength(1)
  })
})

describe('object keys', () => {
  const bytes = new TextEncoder().encode('hello')
  it('deduplicated keys depend on the content only', () => {
    const a = generateHashKey({ scene: 'chat', fileName: 'A.PNG', account: 'alice', bytes, enableDeduplication: true, now: 1 })
    const b = generateHashKey({ scene: 'chat', fileName: 'other.PNG', account: 'alice', bytes, enableDeduplication: true, now: 2 })
    expect(a).toBe('chat/alice/5d41402abc4b2a76b9719d911017c592.png')
    expect(b).toBe(a)
  })
  it('without deduplication, and when hashing fails, the time stands in', () => {
    expect(generateHashKey({ scene: 'emoji', fileName: 'x.gif', now: 42 })).toBe('emoji/42_x.gif')
    expect(generateHashKey({ scene: 'chat', fileName: 'x.gif', account: 'a', enableDeduplication: true, now: 42 })).toBe('chat/a/42.gif')
  })
})

describe('files on disk', () => {
  it('uploads by blocks natively and answers the stored address; progress in whole steps', async () => {
    const progress: number[] = []
    const result = await uploadPath('/home/me/a.png', { onProgress: (p) => progress.push(p) })
    expect(result.url).toBe('http://oss.test/oss/chat/alice/abc.png')
    const call = bridge.callsOf('qiniu_upload_resumable')[0]!.args
    expect(call).toMatchObject({ path: '/home/me/a.png', token: 'tok', domain: 'http://oss.test/oss', scene: 'chat', account: 'alice', storagePrefix: 'big', enableDeduplication: false })
    expect(call).not.toHaveProperty('baseDir') // an absolute path has none
    expect(progress).toEqual([50])
  })

  it('a relative path lies in the cache folder', async () => {
    await uploadPath('temp-file-1-a.txt')
    expect(bridge.callsOf('qiniu_upload_resumable')[0]!.args.baseDir).toBe('AppCache')
  })

  it('a credential with a ready address is used by PUT', async () => {
    credentialAnswer = { uploadUrl: 'http://oss.test/put?x', downloadUrl: 'http://oss.test/d/1' }
    expect((await uploadPath('/tmp/a.bin')).url).toBe('http://oss.test/d/1')
    expect(bridge.callsOf('upload_file_put')[0]!.args).toMatchObject({ url: 'http://oss.test/put?x', path: '/tmp/a.bin', headers: { 'Content-Type': 'application/octet-stream' } })
    expect(bridge.callsOf('qiniu_upload_resumable')).toHaveLength(0)
  })

  it('refuses a file over 500 MB before asking anything', async () => {
    bridge.on('plugin:fs|stat', () => ({ size: MAX_UPLOAD_BYTES + 1 }))
    await expect(uploadPath('/tmp/huge.iso')).rejects.toThrow('文件大小不能超过500MB')
    expect(requests('getQiniuToken')).toHaveLength(0)
  })

  it.each([
    ['no credential', () => (credentialAnswer = null)],
    ['the native upload fails', () => bridge.on('qiniu_upload_resumable', () => Promise.reject('HTTP 500'))],
  ])('%s: one clear failure, never a half address', async (_name, arrange) => {
    arrange()
    await expect(uploadPath('/tmp/a.png')).rejects.toThrow(UPLOAD_FAILED)
  })

  it('another provider without an upload address fails', async () => {
    await expect(doUpload('/tmp/a', '', { provider: 'minio' })).rejects.toThrow(UPLOAD_FAILED)
  })
})

describe('picked files', () => {
  const file = (size: number, name = 'a.bin', type = '') => new File([new Uint8Array(size)], name, { type })

  function stubFetch() {
    const calls: { url: string; init?: RequestInit }[] = []
    vi.stubGlobal('fetch', async (url: string, init?: RequestInit) => {
      calls.push({ url, init })
      if (url.includes('/mkblk/')) return new Response(JSON.stringify({ ctx: `c${calls.length}` }))
      if (url.includes('/mkfile/')) return new Response(JSON.stringify({ key: 'big/final' }))
      return new Response(JSON.stringify({ key: 'chat/alice/k.bin' }))
    })
    return calls
  }

  it('a file of exactly one block goes as one form upload, one byte more by blocks', async () => {
    let calls = stubFetch()
    expect((await uploadFile(file(BLOCK_SIZE))).url).toBe('http://oss.test/oss/chat/alice/k.bin')
    expect(calls.map((c) => c.url)).toEqual(['http://oss.test/oss'])
    const form = calls[0]!.init!.body as FormData
    expect(form.get('key')).toMatch(/^chat\/alice\/[0-9a-f]{32}\.bin$/)

    calls = stubFetch()
    const progress: number[] = []
    const result = await uploadFile(file(BLOCK_SIZE + 1), { onProgress: (p) => progress.push(p) })
    expect(calls.map((c) => c.url.replace(/key\/.*/, 'key/…'))).toEqual([
      'http://oss.test/oss/mkblk/4194304',
      'http://oss.test/oss/mkblk/1',
      'http://oss.test/oss/mkfile/4194305/key/…',
    ])
    expect(calls[2]!.init!.body).toBe('c1,c2')
    expect(result.url).toBe('http://oss.test/oss/big/final')
    expect(progress).toEqual([50, 100, 100])
  })

  it('a failed block fails the upload', async () => {
    vi.stubGlobal('fetch', async () => new Response('no', { status: 500, statusText: 'Server Error' }))
    await expect(uploadFile(file(BLOCK_SIZE + 1))).rejects.toThrow(UPLOAD_FAILED)
  })

  it('goes by PUT through a cache file that is removed afterwards', async () => {
    provider = 'minio'
    credentialAnswer = { uploadUrl: 'http://oss.test/put', downloadUrl: 'http://oss.test/d/a', objectKey: 'a' }
    const result = await uploadFile(file(3, 'x/y\\z.txt', 'text/plain'))
    expect(result.url).toBe('http://oss.test/d/a')
    const written = String(bridge.callsOf('plugin:fs|write_file')[0]!.args.path)
    expect(written).toMatch(/^temp-upload-\d+-x_y_z\.txt$/)
    expect(bridge.callsOf('upload_file_put')[0]!.args).toMatchObject({ path: written, baseDir: 'AppCache', headers: { 'Content-Type': 'text/plain' } })
    expect(bridge.callsOf('plugin:fs|remove')[0]!.args.path).toBe(written)
  })

  it('refuses a picked file over 500 MB with its own text', async () => {
    const big = { name: 'big.iso', size: MAX_UPLOAD_BYTES + 1 } as File
    await expect(uploadFile(big)).rejects.toThrow('文件大小不能超过 500MB')
  })
})

describe('writing a held file out', () => {
  const decoded = (data: unknown) => Buffer.from(String(data), 'base64')

  it('hands the bytes over a slice at a time, appending after the first', async () => {
    const bytes = new Uint8Array(2 * WRITE_CHUNK_BYTES + 5)
    for (let k = 0; k < bytes.length; k++) bytes[k] = k % 251
    await writeBlob(new Blob([bytes]), '/home/me/paste.png')
    const calls = bridge.callsOf('plugin:fs|write_file').map((c) => c.args as { path: string; data: string; options: Record<string, unknown> })
    expect(calls.map((c) => [c.path, c.options])).toEqual([
      ['/home/me/paste.png', { append: false }],
      ['/home/me/paste.png', { append: true }],
      ['/home/me/paste.png', { append: true }],
    ])
    const joined = Buffer.concat(calls.map((c) => decoded(c.data)))
    expect(joined.equals(Buffer.from(bytes))).toBe(true)
  })

  it('an empty file is still created; a relative path lies in the cache folder', async () => {
    await writeBlob(new Blob([]), 'temp-upload-1-a.txt')
    expect(bridge.callsOf('plugin:fs|write_file').map((c) => c.args)).toEqual([
      { path: 'temp-upload-1-a.txt', data: '', options: { baseDir: 16, append: false } },
    ])
  })

  it('a failed write removes the half-written file and says so plainly', async () => {
    let n = 0
    bridge.on('plugin:fs|write_file', () => {
      if (++n === 2) throw new Error('No space left on device')
      return null
    })
    await expect(writeBlob(new Blob([new Uint8Array(WRITE_CHUNK_BYTES + 1)]), '/home/me/x.bin')).rejects.toThrow(WRITE_FAILED)
    expect(bridge.callsOf('plugin:fs|remove').map((c) => c.args.path)).toEqual(['/home/me/x.bin'])
  })
})

describe('uploads at once', () => {
  it('at most four run; the others start in order as places free', async () => {
    const started: string[] = []
    const finish: (() => void)[] = []
    bridge.on('qiniu_upload_resumable', (args) => {
      started.push(String(args.path))
      return new Promise((resolve) => finish.push(() => resolve(`chat/alice/${String(args.path).slice(1)}`)))
    })
    const settle = () => new Promise((r) => setTimeout(r, 0))
    const all = ['/p1', '/p2', '/p3', '/p4', '/p5', '/p6'].map((p) => uploadPath(p))
    await settle()
    expect(started).toEqual(['/p1', '/p2', '/p3', '/p4'])
    finish[1]!()
    await settle()
    expect(started).toEqual(['/p1', '/p2', '/p3', '/p4', '/p5'])
    finish.forEach((f) => f())
    await settle()
    finish.forEach((f) => f())
    expect((await Promise.all(all)).map((r) => r.url)).toEqual([1, 2, 3, 4, 5, 6].map((n) => `http://oss.test/oss/chat/alice/p${n}`))
  })

  it('a file asked for again while it uploads is sent once, and a failed one can be tried again', async () => {
    const first: number[] = []
    const second: number[] = []
    const [a, b] = await Promise.all([uploadPath('/same.png', { onProgress: (p) => first.push(p) }), uploadPath('/same.png', { onProgress: (p) => second.push(p) })])
    expect(a).toEqual(b)
    expect(bridge.callsOf('qiniu_upload_resumable')).toHaveLength(1)
    expect(second).toEqual(first)

    bridge.on('qiniu_upload_resumable', () => {
      throw new Error('connection reset')
    })
    await expect(uploadPath('/flaky.png')).rejects.toThrow(UPLOAD_FAILED)
    bridge.on('qiniu_upload_resumable', () => 'chat/alice/flaky.png')
    expect((await uploadPath('/flaky.png')).url).toBe('http://oss.test/oss/chat/alice/flaky.png')
  })
})
