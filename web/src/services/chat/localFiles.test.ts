import { describe, expect, it } from 'vitest'
import { isExecutableName, isUnder, localFileOf } from './localFiles'
import { MsgEnum, type MessageRecord } from './types'

describe('isUnder', () => {
  it.each<[string, string, boolean]>([
    ['/data/userData/1/20001/a.pdf', '/data/userData', true],
    ['/data/userData', '/data/userData', false],
    ['/data/userData/../.config/autostart/x.desktop', '/data/userData', false],
    ['/data/userDataX/a', '/data/userData', false],
    ['/data/userData/1/./a', '/data/userData/', true],
    ['relative/a', '/data/userData', false],
    ['/../../etc/passwd', '/', false],
  ])('%s under %s: %s', (path, root, expected) => {
    expect(isUnder(path, root)).toBe(expected)
  })
})

describe('isExecutableName', () => {
  it.each<[string, boolean]>([
    ['x.desktop', true],
    ['Setup.AppImage', true],
    ['run.sh', true],
    ['app.jnlp', true],
    ['/a/b/report.pdf', false],
    ['notes', false],
    ['photo.PNG', false],
  ])('%s: %s', (name, expected) => {
    expect(isExecutableName(name)).toBe(expected)
  })
})

describe('localFileOf', () => {
  const rec = (type: number, body: Record<string, unknown>): MessageRecord => ({
    fromUser: { uid: '1' },
    message: { id: '1', roomId: '2', type, body, sendTime: 0 },
  })
  const done = { isDownloaded: true, status: 'completed' as const, progress: 100, localPath: '', absolutePath: '/u/f.pdf', nativePath: '', displayPath: '', error: '' }

  it('trusts a completed download of the address or a cached picture, never a path the body names', () => {
    expect(localFileOf(rec(MsgEnum.FILE, { url: 'http://x/f.pdf' }), { 'http://x/f.pdf': done })?.path).toBe('/u/f.pdf')
    expect(localFileOf(rec(MsgEnum.FILE, { url: 'http://x/f.pdf' }), { 'http://x/f.pdf': { ...done, isDownloaded: false } })).toBeNull()
    expect(localFileOf(rec(MsgEnum.FILE, { url: 'http://x/f.pdf', localPath: '/etc/passwd', thumbnailPath: '/etc/passwd' }), {})).toBeNull()
    expect(localFileOf(rec(MsgEnum.IMAGE, { url: 'http://x/a.png', thumbnailPath: '/u/t/a.png' }), {})?.path).toBe('/u/t/a.png')
  })
})
