// Generation jobs: start one, follow the running ones until they end, delete.

import { imRequest } from '@/services/imRequest'
import { ImUrlEnum, type ImUrl } from '@/services/imUrl'
import type { MediaKind } from './mediaCache'

export const JobStatus = { Running: 10, Done: 20, Failed: 30 } as const

export interface GenerationJob {
  id: string
  prompt: string
  model: string
  status: number
  url: string | null
  errorMessage: string | null
  createTime: number
  finishTime: number | null
  width?: number
  height?: number
  duration?: number
  voice?: string
}

const URLS: Record<MediaKind, { page: ImUrl; byIds: ImUrl; make: ImUrl; remove: ImUrl }> = {
  image: { page: ImUrlEnum.IMAGE_MY_PAGE, byIds: ImUrlEnum.IMAGE_MY_LIST_BY_IDS, make: ImUrlEnum.IMAGE_DRAW, remove: ImUrlEnum.IMAGE_DELETE_MY },
  video: { page: ImUrlEnum.VIDEO_MY_PAGE, byIds: ImUrlEnum.VIDEO_MY_LIST_BY_IDS, make: ImUrlEnum.VIDEO_GENERATE, remove: ImUrlEnum.VIDEO_DELETE_MY },
  audio: { page: ImUrlEnum.AUDIO_MY_PAGE, byIds: ImUrlEnum.AUDIO_MY_LIST_BY_IDS, make: ImUrlEnum.AUDIO_GENERATE, remove: ImUrlEnum.AUDIO_DELETE_MY },
}

export const generationApi = {
  page: (kind: MediaKind, pageNo = 1, pageSize = 50) =>
    imRequest<{ list: GenerationJob[]; total: number }>({ url: URLS[kind].page, params: { pageNo, pageSize } }),
  byIds: (kind: MediaKind, ids: string[]) =>
    imRequest<GenerationJob[]>({ url: URLS[kind].byIds, params: { ids: ids.join(',') } }, { showError: false }),
  start: (kind: MediaKind, body: Record<string, unknown>) => imRequest<string>({ url: URLS[kind].make, body }),
  remove: (kind: MediaKind, id: string) => imRequest<boolean>({ url: URLS[kind].remove, params: { id } }),
  voices: () => imRequest<{ id: string; name: string }[]>({ url: ImUrlEnum.AUDIO_VOICES }),
}

/** Jobs with the fresh copies of those that were asked again; the others stay as they were. */
export function mergeJobs(jobs: GenerationJob[], fresh: GenerationJob[]): GenerationJob[] {
  const byId = new Map(fresh.map((j) => [j.id, j]))
  return jobs.map((j) => byId.get(j.id) ?? j)
}

export const runningIds = (jobs: GenerationJob[]) => jobs.filter((j) => j.status === JobStatus.Running).map((j) => j.id)
