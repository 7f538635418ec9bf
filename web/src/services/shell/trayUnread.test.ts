import { describe, expect, it } from 'vitest'
import { trayTooltip, withUnreadDot } from './trayUnread'

describe('tray unread state', () => {
  it('paints a red dot in the upper right corner and leaves the rest', () => {
    const size = 32
    const image = { rgba: new Array(size * size * 4).fill(0), width: size, height: size }
    const dotted = withUnreadDot(image)
    const pixel = (x: number, y: number) => dotted.rgba.slice((y * size + x) * 4, (y * size + x) * 4 + 4)
    expect(pixel(size - 8, 8)).toEqual([229, 72, 77, 255])
    expect(pixel(2, size - 2)).toEqual([0, 0, 0, 0])
    expect(image.rgba.every((v) => v === 0)).toBe(true)
  })

  it.each([
    [0, 'Veko'],
    [3, 'Veko (3)'],
    [120, 'Veko (99+)'],
  ])('%s unread → %s', (n, text) => expect(trayTooltip(n)).toBe(text))
})
