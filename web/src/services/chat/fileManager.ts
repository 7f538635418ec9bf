// The file manager's queries of the local cache.

export type NavigationType = 'myFiles' | 'senders' | 'sessions' | 'groups'

export interface NavigationItem {
  key: NavigationType
  label: string
  icon: string
  active: boolean
}

export interface FileSender {
  id: string
  name: string
  avatar: string
  isOnline?: boolean | null
}

export interface FileInfo {
  id: string
  fileName: string
  fileSize: number
  fileType: 'file' | 'video'
  uploadTime: string
  sender: FileSender
  downloadUrl?: string | null
  isDownloaded: boolean
  status: string
  thumbnailUrl?: string | null
}

export interface FileTimeGroup {
  date: string
  displayDate: string
  files: FileInfo[]
}

export interface FileQueryResponse {
  timeGroupedFiles: FileTimeGroup[]
  userList: FileSender[]
  hasMore: boolean
  currentPage: number
}

export const FILE_PAGE_SIZE = 50

/** The query of the file list: the entry's own filter only, the keyword when there is one. */
export function fileQuery(navigationType: NavigationType, selection: { user?: string; roomId?: string }, keyword: string) {
  const param: Record<string, unknown> = { navigationType }
  if (navigationType === 'senders' && selection.user) param.selectedUser = selection.user
  if ((navigationType === 'sessions' || navigationType === 'groups') && selection.roomId) param.roomId = selection.roomId
  const k = keyword.trim()
  if (k) param.searchKeyword = k
  param.page = 1
  param.pageSize = FILE_PAGE_SIZE
  return param
}
