import { describe, expect, it } from 'vitest'
import { appendPage, checkPictures, replaceFeed, type FeedItem } from './api'

const post = (id: string, content = id) => ({ id, content }) as FeedItem

describe('feed list helpers', () => {
  it('appends a page without repeating posts already listed', () => {
    expect(appendPage([post('3'), post('2')], [post('2'), post('1')]).map((f) => f.id)).toEqual(['3', '2', '1'])
  })

  it('replaces or drops one post', () => {
    const list = [post('2'), post('1')]
    expect(replaceFeed(list, '1', post('1', 'new')).map((f) => f.content)).toEqual(['2', 'new'])
    expect(replaceFeed(list, '2', null).map((f) => f.id)).toEqual(['1'])
  })

  it.each([
    [0, [{ type: 'image/png', size: 10 }], null],
    [8, [{ type: 'image/png', size: 1 }, { type: 'image/png', size: 1 }], '最多 9 张图片'],
    [0, [{ type: 'application/pdf', size: 1 }], '只能添加 PNG、JPEG、GIF 或 WebP 图片'],
    [0, [{ type: 'image/jpeg', size: 21 * 1024 * 1024 }], '单张图片不能超过 20MB'],
  ])('checks %i + %j pictures', (current, files, error) => {
    expect(checkPictures(current, files)).toBe(error)
  })
})
