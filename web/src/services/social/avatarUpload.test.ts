import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { FakeBridge } from '@/bridge/testing/fakeBridge'
import { avatarProblem, MAX_AVATAR_BYTES, changeAvatar } from './avatarUpload'

const warnings: string[] = []
vi.mock('@/services/messageBar', () => ({
  messageBar: () => ({ warning: (m: string) => warnings.push(m), success: () => {}, error: (m: string) => warnings.push(m) }),
}))

describe('which pictures can be avatars', () => {
  it.each([
    ['/home/u/me.png', 1000, null],
    ['/home/u/ME.JPEG', 1000, null],
    ['C:\\pics\\a.webp', MAX_AVATAR_BYTES, null],
    ['/home/u/me.gif', MAX_AVATAR_BYTES + 1, 'size'],
    ['/home/u/me.png', 0, 'empty'],
    ['/home/u/me.svg', 1000, 'kind'],
    ['/home/u/png', 1000, 'kind'],
    ['/home/u/.png', 1000, 'kind'],
    ['/home/u.png/notes.txt', 1000, 'kind'],
  ])('%s of %i bytes: %s', (path, size, problem) => {
    expect(avatarProblem(path, size)).toBe(problem)
  })
})

describe('changing an avatar', () => {
  let bridge: FakeBridge
  const t = (key: string) => key
  beforeEach(() => {
    warnings.length = 0
    bridge = new FakeBridge('home').install()
  })
  afterEach(() => FakeBridge.uninstall())

  it('does nothing when the dialog is cancelled', async () => {
    bridge.on('plugin:dialog|open', () => null)
    const apply = vi.fn()
    expect(await changeAvatar(t, apply)).toBeNull()
    expect(apply).not.toHaveBeenCalled()
    expect(warnings).toEqual([])
  })

  it.each([
    ['/home/u/big.png', MAX_AVATAR_BYTES + 1, 'social.avatar.size'],
    ['/home/u/notes.txt', 10, 'social.avatar.kind'],
  ])('refuses %s before uploading anything', async (path, size, warning) => {
    bridge.on('plugin:dialog|open', () => path)
    bridge.on('plugin:fs|stat', () => ({ size }))
    const apply = vi.fn()
    expect(await changeAvatar(t, apply)).toBeNull()
    expect(warnings).toEqual([warning])
    expect(apply).not.toHaveBeenCalled()
    expect(bridge.callsOf('upload_file_put').length + bridge.callsOf('qiniu_upload_resumable').length).toBe(0)
  })
})
