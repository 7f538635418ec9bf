// The feed's server requests, typed as the devserver answers them.

import { imRequest } from '@/services/imRequest'
import { ImUrlEnum } from '@/services/imUrl'

export type FeedPermission = 'open' | 'privacy' | 'partVisible' | 'notAnyone'

export interface FeedLike {
  uid: string
  userName: string
  userAvatar: string
  createTime: number
}

export interface FeedComment {
  id: string
  feedId: string
  uid: string
  userName: string
  userAvatar: string
  replyUid: string | null
  replyUserName: string | null
  content: string
  createTime: number
}

export interface FeedItem {
  id: string
  uid: string
  userName: string
  userAvatar: string
  content: string
  /** 0 text, 1 pictures, 2 a video. */
  mediaType: number
  urls: string[]
  permission: FeedPermission
  uidList?: string[]
  createTime: number
  updateTime: number
  likeCount: number
  hasLiked: boolean
  likeList: FeedLike[]
  commentCount: number
  commentList: FeedComment[]
}

export interface FeedPage {
  cursor: string
  isLast: boolean
  list: FeedItem[]
}

export const PERMISSIONS: { value: FeedPermission; label: string; hint: string }[] = [
  { value: 'open', label: '公开', hint: '所有好友可见' },
  { value: 'privacy', label: '私密', hint: '仅自己可见' },
  { value: 'partVisible', label: '部分可见', hint: '选中的好友可见' },
  { value: 'notAnyone', label: '不给谁看', hint: '选中的好友不可见' },
]

export const feedApi = {
  list: (cursor = '', pageSize = 10) => imRequest<FeedPage>({ url: ImUrlEnum.FEED_LIST, body: { pageSize, cursor } }),
  detail: (feedId: string) => imRequest<FeedItem>({ url: ImUrlEnum.FEED_DETAIL, params: { feedId } }),
  publish: (body: { content: string; mediaType: number; urls: string[]; permission: FeedPermission; uidList: string[] }) =>
    imRequest<FeedItem>({ url: ImUrlEnum.PUSH_FEED, body }),
  edit: (body: { feedId: string; content: string; permission?: FeedPermission; uidList?: string[] }) =>
    imRequest<boolean>({ url: ImUrlEnum.EDIT_FEED, body }),
  remove: (feedId: string) => imRequest<boolean>({ url: ImUrlEnum.DEL_FEED, body: { feedId } }),
  toggleLike: (feedId: string) =>
    imRequest<{ hasLiked: boolean; likeCount: number }>({ url: ImUrlEnum.FEED_LIKE_TOGGLE, body: { feedId } }),
  likes: (feedId: string) => imRequest<FeedLike[]>({ url: ImUrlEnum.FEED_LIKE_LIST, params: { feedId } }),
  comments: (feedId: string) => imRequest<FeedComment[]>({ url: ImUrlEnum.FEED_COMMENT_ALL, params: { feedId } }),
  comment: (feedId: string, content: string, replyUid?: string) =>
    imRequest<FeedComment>({ url: ImUrlEnum.FEED_COMMENT_ADD, body: { feedId, content, ...(replyUid ? { replyUid } : {}) } }),
  deleteComment: (commentId: string) => imRequest<boolean>({ url: ImUrlEnum.FEED_COMMENT_DELETE, body: { commentId } }),
}

/** A list with one post replaced (or dropped when `next` is null), others untouched. */
export function replaceFeed(list: FeedItem[], id: string, next: FeedItem | null): FeedItem[] {
  return next ? list.map((f) => (f.id === id ? next : f)) : list.filter((f) => f.id !== id)
}

/** Adds a later page, leaving out posts already listed (a post published meanwhile shifts pages). */
export function appendPage(list: FeedItem[], page: FeedItem[]): FeedItem[] {
  const seen = new Set(list.map((f) => f.id))
  return [...list, ...page.filter((f) => !seen.has(f.id))]
}

export const MAX_PICTURES = 9
export const PICTURE_TYPES = ['image/png', 'image/jpeg', 'image/gif', 'image/webp']

/** Why a picked set of files cannot be published, or null. */
export function checkPictures(current: number, files: { type: string; size: number }[]): string | null {
  if (current + files.length > MAX_PICTURES) return `最多 ${MAX_PICTURES} 张图片`
  if (files.some((f) => !PICTURE_TYPES.includes(f.type))) return '只能添加 PNG、JPEG、GIF 或 WebP 图片'
  if (files.some((f) => f.size > 20 * 1024 * 1024)) return '单张图片不能超过 20MB'
  return null
}
