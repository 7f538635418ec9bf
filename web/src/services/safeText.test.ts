import { describe, expect, it } from 'vitest'
import { displayText, isLauncherName, isUnder, joinUnder, safeBaseName } from './safeText'

describe('safe names', () => {
  it.each([
    ['../../.config/autostart/x.desktop', 'x.desktop'],
    ['..\\..\\evil.txt', 'evil.txt'],
    ['..', 'file'],
    ['.bashrc', 'bashrc'],
    ['...', 'file'],
    ['re\u202Egpj.exe', 'regpj.exe'],
    ['a\u0000b\nc.txt', 'abc.txt'],
    ['', 'file'],
    ['报告 2024.pdf', '报告 2024.pdf'],
  ])('%j becomes %j', (input, expected) => {
    expect(safeBaseName(input)).toBe(expected)
  })

  it('long names keep their extension', () => {
    const name = safeBaseName('a'.repeat(300) + '.pdf')
    expect(name.length).toBeLessThanOrEqual(120)
    expect(name.endsWith('.pdf')).toBe(true)
  })

  it('joined paths stay under their base', () => {
    expect(joinUnder('/data/userData/', '10001', '../20001', '../../.config/autostart/x.desktop')).toBe('/data/userData/10001/20001/x.desktop')
    expect(joinUnder('/data/userData', '..', '.')).toBe('/data/userData/_/_')
    expect(isUnder('/data/userData/../etc/passwd', '/data/userData')).toBe(false)
    expect(isUnder('/data/userData', '/data/userData')).toBe(false)
    expect(isUnder('/data/userData/1/a', '/data/userData')).toBe(true)
  })

  it('shown texts lose bidirectional and control characters', () => {
    expect(displayText('photo\u202Egnp.exe')).toBe('photognp.exe')
    expect(displayText('a\u0007b')).toBe('a\uFFFDb')
    expect(displayText(5)).toBe('')
  })

  it.each([
    ['x.desktop', true],
    ['Setup.AppImage', true],
    ['run.sh', true],
    ['app.jnlp', true],
    ['noextension', true],
    ['report.pdf', false],
    ['photo.JPG', false],
  ])('%s is a launcher: %s', (name, expected) => {
    expect(isLauncherName(name)).toBe(expected)
  })
})
