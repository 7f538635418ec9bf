/// <reference types="node" />
import { existsSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { describe, expect, it } from 'vitest'
import { BIG_EMOJI, REACTIONS, SOUNDS, STATUS_NAMES, UPDATE_CLIP, defaultAvatar, fileExtension, fileIcon, fileKind, statusIcon } from './fileIcon'

const publicDir = fileURLToPath(new URL('../../public', import.meta.url))

describe('file icons', () => {
  it.each([
    ['report.PDF', '/file/pdf.svg', 'document'],
    ['archive.tar.gz', '/file/gz.svg', 'archive'],
    ['https://x.test/a/b/photo.jpeg?x=1.png#y', '/file/jpeg.svg', 'image'],
    ['C:\\dir.d\\notes', '/file/other.svg', 'other'],
    ['.bashrc', '/file/other.svg', 'other'],
    ['trailing.', '/file/other.svg', 'other'],
    ['noext', '/file/other.svg', 'other'],
    ['weird.zzz', '/file/other.svg', 'other'],
    ['mp4', '/file/mp4.svg', 'video'],
    ['', '/file/other.svg', 'other'],
    [null, '/file/other.svg', 'other'],
  ])('%s → %s', (name, icon, kind) => {
    expect(fileIcon(name)).toBe(icon)
    expect(fileKind(name)).toBe(kind)
  })

  it('reads the extension of the last path segment only', () => {
    expect(fileExtension('/a.b/c')).toBe('')
    expect(fileExtension('/a/b.Docx')).toBe('docx')
  })
})

describe('presence and avatars', () => {
  it('falls back to the offline picture for unknown states', () => {
    expect(statusIcon('Busy')).toBe('/status/busy.png')
    expect(statusIcon('nope')).toBe('/status/offline.png')
  })

  it('keeps one default avatar per id, within the drawn set', () => {
    expect(defaultAvatar('10021')).toBe(defaultAvatar('10021'))
    const seen = new Set(Array.from({ length: 200 }, (_, i) => defaultAvatar(i)))
    for (const path of seen) expect(path).toMatch(/^\/avatar\/0(0[1-9]|1\d|2[0-2])\.webp$/)
    expect(seen.size).toBeGreaterThan(15)
  })
})

describe('the drawn files exist', () => {
  const paths = [
    ...STATUS_NAMES.map(statusIcon),
    ...REACTIONS.map((r) => r.url),
    ...BIG_EMOJI.map((e) => e.url),
    ...Array.from({ length: 22 }, (_, i) => `/avatar/${String(i + 1).padStart(3, '0')}.webp`),
    fileIcon('other'),
    fileIcon('a.pdf'),
    SOUNDS.message,
    SOUNDS.ring,
    UPDATE_CLIP,
    '/veko_favicon.ico',
    '/veko.png',
    '/logo.png',
  ]
  it.each(paths)('%s', (path) => expect(existsSync(publicDir + path)).toBe(true))
})
