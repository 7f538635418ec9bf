// The release notes of a version, read from the code-hosting site the program is set up with
// (an address and an access token, both settings of the program). Without a site the notes that
// came with the update are shown.

import { invoke } from '@/bridge'
import { releaseNoteEntries, releaseNoteLines, type NoteEntry } from './notes'

export const RELEASE_TAG_PATH = '/api/v5/repos/Tarnwick/Veko/releases/tags/v'
export const NOTES_FAILED_TEXT = '获取更新日志失败，请配置token后再试'

export interface NotesSource {
  host: string
  token: string
}

export interface ReleaseRecord {
  date: string
  body: string
}

type FetchLike = (input: string, init?: RequestInit) => Promise<Response>

// The program's HTTP integration reaches any site; a page's own fetch would be stopped by CORS.
function programFetch(): FetchLike {
  const veko = (globalThis as { window?: { __VEKO__?: { http?: { fetch?: FetchLike } } } }).window?.__VEKO__
  return veko?.http?.fetch ?? ((input, init) => fetch(input, init))
}

function text(value: unknown): string {
  return typeof value === 'string' ? value.trim() : ''
}

/** The site and token from the program's settings; both empty when it has none. */
export async function readNotesSource(): Promise<NotesSource> {
  try {
    const settings = await invoke<{ release_notes?: { host?: unknown; token?: unknown } | null } | null>('get_settings')
    return { host: text(settings?.release_notes?.host), token: text(settings?.release_notes?.token) }
  } catch (error) {
    console.warn('[update] 读取更新日志设置失败:', error)
    return { host: '', token: '' }
  }
}

/**
 * The address of a version's release record, with the token only when one is set; null when no
 * site is set. A site that is not an http(s) address throws.
 */
export function releaseRecordUrl(source: NotesSource, version: string): string | null {
  const host = source.host.replace(/\/+$/, '')
  if (!host) return null
  const url = new URL(host + RELEASE_TAG_PATH + encodeURIComponent(version))
  if (url.protocol !== 'http:' && url.protocol !== 'https:') throw new Error(`不支持的地址: ${source.host}`)
  if (source.token) url.searchParams.set('access_token', source.token)
  return url.toString()
}

/** The record of `version`: null when no site is set; throws with the reason when it cannot be had. */
export async function fetchReleaseRecord(
  version: string,
  source: NotesSource,
  fetcher: FetchLike = programFetch(),
): Promise<ReleaseRecord | null> {
  const url = releaseRecordUrl(source, version)
  if (url === null) return null
  const response = await fetcher(url, { method: 'GET', headers: { Accept: 'application/json' } })
  if (!response.ok) throw new Error(`${response.status} ${response.statusText}`.trim())
  const record = (await response.json()) as { created_at?: unknown; body?: unknown } | null
  return { date: text(record?.created_at), body: typeof record?.body === 'string' ? record.body : '' }
}

export interface CarriedNotes {
  date: string | null
  body: string
}

/** What the notice and the check dialog list: a failure is one entry saying so. */
export async function dialogNotes(
  version: string,
  carried: CarriedNotes,
  source?: NotesSource,
  fetcher?: FetchLike,
): Promise<{ date: string; entries: NoteEntry[] }> {
  try {
    const record = await fetchReleaseRecord(version, source ?? (await readNotesSource()), fetcher)
    if (record) return { date: record.date, entries: releaseNoteEntries(record.body) }
  } catch (error) {
    console.error('[update] 获取更新日志失败:', error)
    return { date: '', entries: [{ text: NOTES_FAILED_TEXT, icon: 'cloudError' }] }
  }
  return { date: carried.date ?? '', entries: releaseNoteEntries(carried.body) }
}

/** What the installing window lists, or why it could not be read (an empty reason when unknown). */
export async function installerNotes(
  version: string,
  carriedBody: string,
  source?: NotesSource,
  fetcher?: FetchLike,
): Promise<{ lines: string[] } | { failed: string }> {
  try {
    const record = await fetchReleaseRecord(version, source ?? (await readNotesSource()), fetcher)
    return { lines: releaseNoteLines(record ? record.body : carriedBody) }
  } catch (error) {
    console.error(`v${version} 版本更新内容获取失败`, error)
    return { failed: error instanceof Error ? error.message : typeof error === 'string' ? error : '' }
  }
}
