import { describe, expect, it } from 'vitest'
import { clockFace, coveredByLock, hashLockPassword, verifyLockPassword, windowsToHide } from './lock'

describe('lock password', () => {
  it('verifies the right password and refuses others, with a new salt every time', async () => {
    const first = await hashLockPassword('s3cret 密码', 1000)
    const second = await hashLockPassword('s3cret 密码', 1000)
    expect(first).toMatch(/^pbkdf2-sha256\$1000\$[A-Za-z0-9+/]{22}==\$[A-Za-z0-9+/]{43}=$/)
    expect(first).not.toBe(second)
    expect(first).not.toContain('s3cret')
    expect(await verifyLockPassword('s3cret 密码', first)).toBe(true)
    expect(await verifyLockPassword('s3cret 密码', second)).toBe(true)
    for (const wrong of ['s3cret', 's3cret 密码 ', '', 'S3CRET 密码']) expect(await verifyLockPassword(wrong, first)).toBe(false)
  })

  it('uses at least 200,000 rounds by default', async () => {
    expect((await hashLockPassword('x')).split('$')[1]).toBe('200000')
  })

  it.each([
    ['empty', ''],
    ['plain text stored by an old version', 'hunter2'],
    ['another scheme', 'sha1$1000$AAAA$BBBB'],
    ['zero rounds', 'pbkdf2-sha256$0$AAAAAAAAAAAAAAAAAAAAAA==$' + 'A'.repeat(43) + '='],
    ['bad base64', 'pbkdf2-sha256$1000$***$***'],
    ['short hash', 'pbkdf2-sha256$1000$AAAAAAAAAAAAAAAAAAAAAA==$AAAA'],
  ])('a damaged stored form (%s) unlocks nothing', async (_name, stored) => {
    expect(await verifyLockPassword('hunter2', stored)).toBe(false)
    expect(await verifyLockPassword('', stored)).toBe(false)
  })
})

describe('what the lock covers', () => {
  it.each([
    [true, '/home', true],
    [true, '/message', true],
    [true, '/general', true],
    [true, '/login', false],
    [true, '/tray', false],
    [true, '/qrCode', false],
    [true, '/about', false],
    [true, '/onlineStatus', false],
    [true, '/capture', false],
    [true, '/loginWindow', true],
    [false, '/home', false],
  ])('enabled %s on %s → %s', (enabled, path, covered) => {
    expect(coveredByLock(enabled, path)).toBe(covered)
  })

  it('hides the visible windows it does not keep', () => {
    const visible = new Set(['home', 'settings', 'tray', 'about', 'checkupdate'])
    expect(windowsToHide(['home', 'settings', 'tray', 'about', 'checkupdate', 'robot', 'notify'], (l) => visible.has(l))).toEqual(['settings', 'about'])
  })
})

describe('clock', () => {
  it('pads hours, minutes, month and day', () => {
    expect(clockFace(new Date(2026, 0, 4, 7, 5))).toEqual({ time: '07:05', date: '01/04', weekday: 0 })
    expect(clockFace(new Date(2026, 11, 18, 23, 59))).toEqual({ time: '23:59', date: '12/18', weekday: 5 })
  })
})
