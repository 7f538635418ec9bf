import { afterEach, describe, expect, it, vi } from 'vitest'
import { FakeBridge } from '@/bridge/testing/fakeBridge'
import { NOTES_FAILED_TEXT, dialogNotes, installerNotes, readNotesSource, releaseRecordUrl } from './releaseNotes'

const TAG = '/api/v5/repos/Tarnwick/Veko/releases/tags/v'
const TOKEN = '0123456789abcdef0123456789abcdef'

function answering(status: number, body: unknown) {
  const statusText = ({ 200: 'OK', 401: 'Unauthorized', 404: 'Not Found' } as Record<number, string>)[status]
  return vi.fn(async (_url: string, _init?: RequestInit) => new Response(JSON.stringify(body), { status, statusText }))
}

describe('release record address', () => {
  it.each([
    ['no site: nothing is asked', { host: '', token: TOKEN }, '3.0.10', null],
    ['the token goes along when set', { host: 'https://code.example/', token: TOKEN }, '3.0.10', `https://code.example${TAG}3.0.10?access_token=${TOKEN}`],
    ['no token: no access_token at all', { host: 'http://127.0.0.1:4000', token: '' }, '3.0.10', `http://127.0.0.1:4000${TAG}3.0.10`],
    ['a version cannot leave the path', { host: 'https://code.example', token: '' }, '1/../../x?y', `https://code.example${TAG}1%2F..%2F..%2Fx%3Fy`],
  ])('%s', (_name, source, version, expected) => {
    expect(releaseRecordUrl(source, version)).toBe(expected)
  })

  it('refuses a site that is not a web address', () => {
    expect(() => releaseRecordUrl({ host: 'file:///etc', token: '' }, '1.0.0')).toThrow()
    expect(() => releaseRecordUrl({ host: 'code.example', token: '' }, '1.0.0')).toThrow()
  })
})

describe('notes of the update dialogs', () => {
  const carried = { date: '2025-03-07T09:05:02Z', body: '* feat: from the feed' }

  it('lists the record of the site with its date', async () => {
    const fetcher = answering(200, { created_at: '2026-01-02T03:04:05+08:00', body: '* fix(chat): 消息不再重复\n* 直接写的' })
    const notes = await dialogNotes('3.0.10', carried, { host: 'https://code.example', token: '' }, fetcher)
    expect(notes).toEqual({
      date: '2026-01-02T03:04:05+08:00',
      entries: [
        { text: '消息不再重复', icon: 'bug' },
        { text: '直接写的', icon: 'alien-monster' },
      ],
    })
    const [, init] = fetcher.mock.calls[0]!
    expect(init?.method).toBe('GET')
  })

  it('keeps the notes the update carries when no site is set', async () => {
    const fetcher = answering(200, {})
    expect(await dialogNotes('3.0.10', carried, { host: '', token: '' }, fetcher)).toEqual({
      date: carried.date,
      entries: [{ text: 'from the feed', icon: 'comet' }],
    })
    expect(fetcher).not.toHaveBeenCalled()
  })

  it.each([
    ['a refused token', answering(401, { message: '401 Unauthorized' })],
    ['no connection', vi.fn(async () => Promise.reject(new TypeError('Failed to fetch')))],
  ])('%s gives the one entry asking for a token', async (_name, fetcher) => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    expect(await dialogNotes('3.0.10', carried, { host: 'https://code.example', token: '' }, fetcher)).toEqual({
      date: '',
      entries: [{ text: NOTES_FAILED_TEXT, icon: 'cloudError' }],
    })
  })
})

describe('notes of the installing window', () => {
  afterEach(() => vi.restoreAllMocks())

  it('lists the lines of the record that start with "* "', async () => {
    const fetcher = answering(200, { body: '## 3.0.10\n* feat: a\n* fix: b' })
    expect(await installerNotes('3.0.10', '', { host: 'https://code.example', token: '' }, fetcher)).toEqual({ lines: ['feat: a', 'fix: b'] })
  })

  it('logs the version and gives the reason when the record cannot be had', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const failed = await installerNotes('3.0.10', '* x', { host: 'https://code.example', token: '' }, answering(404, {}))
    expect(failed).toEqual({ failed: '404 Not Found' })
    expect(error.mock.calls[0]![0]).toBe('v3.0.10 版本更新内容获取失败')
  })
})

describe('notes site setting', () => {
  afterEach(() => FakeBridge.uninstall())

  it.each([
    ['set', { release_notes: { host: ' https://code.example ', token: TOKEN } }, { host: 'https://code.example', token: TOKEN }],
    ['absent', { release_notes: null }, { host: '', token: '' }],
  ])('%s', async (_name, settings, expected) => {
    new FakeBridge('home').install().on('get_settings', () => settings)
    expect(await readNotesSource()).toEqual(expected)
  })
})
