import { describe, expect, it } from 'vitest'
import { availableSize, clampMinimum, clampSize, imageViewerSize, labelToUrl } from './geometry'

describe('window size clamping', () => {
  const monitor1366 = { size: { width: 1366, height: 768 }, scaleFactor: 1 }
  it.each([
    ['settings', { width: 840, height: 840 }, { width: 840, height: 600 }, { width: 840, height: 736 }, { width: 840, height: 600 }],
    ['robot', { width: 1380, height: 800 }, { width: 1240, height: 495 }, { width: 1334, height: 736 }, { width: 1240, height: 495 }],
    ['login', { width: 320, height: 448 }, { width: 320, height: 448 }, { width: 320, height: 448 }, { width: 320, height: 448 }],
  ])('%s on 1366 x 768', (_, size, min, clamped, clampedMin) => {
    const got = clampSize(size, availableSize(monitor1366))
    expect(got).toEqual(clamped)
    expect(clampMinimum(min, got)).toEqual(clampedMin)
  })

  it('divides by the scale factor, keeps at least 320 x 200 and uses the request without a monitor', () => {
    expect(availableSize({ size: { width: 2560, height: 1440 }, scaleFactor: 2 })).toEqual({ width: 1248, height: 688 })
    expect(availableSize({ size: { width: 300, height: 100 }, scaleFactor: 1 })).toEqual({ width: 320, height: 200 })
    expect(clampSize({ width: 960, height: 720 }, availableSize(null))).toEqual({ width: 960, height: 720 })
    expect(clampSize({ width: 960.7, height: 720 }, { width: 900.5, height: 700.9 })).toEqual({ width: 900, height: 700 })
  })
})

describe('label to address', () => {
  it.each([
    ['settings', undefined, '/settings'],
    ['announList/7/0', undefined, '/announList/7/0'],
    ['multiMsg123', { key: 'multiMsg123' }, '/multiMsg?key=multiMsg123'],
    ['chat-history', { roomId: 30001 }, '/chat-history?roomId=30001'],
    ['rtcCall', { remoteUserId: '10002', roomId: '20001', callType: 2, isIncoming: false }, '/rtcCall?remoteUserId=10002&roomId=20001&callType=2&isIncoming=false'],
    ['previewFile--2', undefined, '/previewFile'],
    ['home', {}, '/home'],
  ])('%s opens %s', (label, query, url) => {
    expect(labelToUrl(label, query)).toBe(url)
  })
})

describe('image viewer size', () => {
  it.each([
    [{ width: 400, height: 300 }, { width: 1920, height: 1080 }, { width: 630, height: 660 }],
    [{ width: 3000, height: 1000 }, { width: 1920, height: 1080 }, { width: 1720, height: 673 }],
    [{ width: 800, height: 2000 }, { width: 1920, height: 1080 }, { width: 630, height: 880 }],
    [{ width: 1000, height: 900 }, { width: 1920, height: 1080 }, { width: 1078, height: 880 }],
  ])('%o on %o gives %o', (image, screen, expected) => {
    expect(imageViewerSize(image, screen)).toEqual(expected)
  })
})
