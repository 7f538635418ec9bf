import { describe, expect, it } from 'vitest'
import { fileKind, fitImage, formatBytes, formatDuration } from './media'

describe('media helpers', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [245760, '240 KB'],
    [1048576, '1 MB'],
    [5242880 * 1.5, '7.5 MB'],
    [-1, ''],
    [undefined, ''],
  ])('formatBytes(%s)', (n, text) => expect(formatBytes(n)).toBe(text))

  it.each([
    [0, '0:00'],
    [59.6, '1:00'],
    [754, '12:34'],
    [3723, '1:02:03'],
  ])('formatDuration(%s)', (n, text) => expect(formatDuration(n)).toBe(text))

  it.each([
    ['需求说明 v3.docx', 'document'],
    ['budget-2024.XLSX', 'sheet'],
    ['release-notes.pdf', 'pdf'],
    ['screenshots.zip', 'archive'],
    ['徒步路线.gpx', 'code'],
    ['README', 'other'],
  ])('fileKind(%s)', (name, kind) => expect(fileKind(name)).toBe(kind))

  it('fits images in the box, keeping their aspect', () => {
    expect(fitImage(1600, 1200)).toEqual({ width: 240, height: 180 })
    expect(fitImage(800, 800)).toEqual({ width: 240, height: 240 })
    expect(fitImage(100, 50)).toEqual({ width: 100, height: 50 })
    expect(fitImage(2000, 100)).toEqual({ width: 240, height: 48 })
    expect(fitImage(undefined, 10)).toEqual({ width: 180, height: 180 })
  })
})
